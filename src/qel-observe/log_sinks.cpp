/*
 * Carries finished log lines from an event to a file descriptor or to memory. LineDispatcher
 * filters an event, formats it per output and hands the text to that output's LineSink, while the
 * sink alone guards its target with a mutex. The dispatcher takes no lock, so formatting runs in
 * parallel and only the writing is serialised per sink. To bound a log file, move_aside_if_larger
 * has to run before open_file_sink, because an open descriptor follows the renamed file.
 */
#include "qel-observe/log_sinks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace qel::observe {

FdSink::FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}

FdSink::~FdSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

namespace {

// A reader that went away (stderr piped into a closed program) must not
// kill us with SIGPIPE: block it on this thread for the write and consume
// the one our write raised.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE pending before the write belongs to someone else. Remembering it lets the
    // destructor leave that signal in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    // The signal has to be consumed while it is still blocked, since restoring the old mask first
    // would deliver it. The zero timeout makes the call return at once when nothing is pending.
    if (raised_ && !was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

void FdSink::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  int saved_errno = errno;
  SigpipeBlock block;
  const char* p = line.data();
  std::size_t left = line.size();
  // write may accept only part of the line, so p and left advance until it is all out. The mutex
  // is held across these rounds, which keeps a split line whole among threads.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) block.raised();
      break;  // a lost line must not stop the program
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  errno = saved_errno;
}

std::unique_ptr<LineSink> stderr_sink() { return std::make_unique<FdSink>(STDERR_FILENO, false); }

Result<std::unique_ptr<LineSink>> open_file_sink(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end of the file, even when another descriptor has
  // added to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail(fmt::format("opening the log file {}: {}", path.string(), std::strerror(errno)));
  }
  return std::unique_ptr<LineSink>(std::make_unique<FdSink>(fd, true));
}

Result<void> move_aside_if_larger(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(fmt::format("reading the size of {}: {}", path.string(), ec.message()));
  }
  // The limit itself is allowed: with max_bytes 1000, a file of 1000 bytes stays and one of 1001
  // is moved.
  if (size <= max_bytes) return {};
  auto old = path;
  old += ".old";
  std::filesystem::rename(path, old, ec);
  if (ec) return fail(fmt::format("moving {} aside: {}", path.string(), ec.message()));
  return {};
}

class CaptureLineSink final : public LineSink {
 public:
  explicit CaptureLineSink(CaptureSink& c) : c_(c) {}
  void write_line(std::string_view line) override {
    std::lock_guard lock(c_.mu_);
    c_.lines_.emplace_back(line);
  }

 private:
  CaptureSink& c_;
};

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

std::unique_ptr<LineSink> CaptureSink::sink() { return std::make_unique<CaptureLineSink>(*this); }

namespace {
std::vector<LineOutput> one_output(LineFormatter formatter, std::unique_ptr<LineSink> sink) {
  // Built with push_back because an initializer list would have to copy the unique_ptr.
  std::vector<LineOutput> v;
  v.push_back(LineOutput{formatter, std::move(sink)});
  return v;
}
}  // namespace

LineDispatcher::LineDispatcher(Filter filter, LineFormatter formatter, std::unique_ptr<LineSink> sink, Clock clock)
    : LineDispatcher(std::move(filter), one_output(formatter, std::move(sink)), std::move(clock)) {}

LineDispatcher::LineDispatcher(Filter filter, std::vector<LineOutput> outputs, Clock clock)
    : filter_(std::move(filter)), outputs_(std::move(outputs)), clock_(std::move(clock)) {
  // Calling an empty std::function throws, and event reads the clock outside its try block.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void LineDispatcher::event(const Event& e) {
  if (!filter_.enabled(e.level, e.target)) return;
  const auto at = clock_();
  for (auto& out : outputs_) {
    // The try sits inside the loop, so an output that fails does not keep the line from the next
    // ones.
    try {
      fmt::memory_buffer buf;
      out.formatter.format_to(buf, e, at);
      out.sink->write_line(std::string_view(buf.data(), buf.size()));
    } catch (...) {
      // Out of memory while formatting: the line is lost, the program goes on.
    }
  }
}

}  // namespace qel::observe
