#include "qel-platform/coro_warnings.hpp"
#include "qel-platform/linux/process_runner.hpp"

#include <array>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>

#include "qel-platform/linux/child_process.hpp"
#include "qel-platform/system_tool.hpp"

namespace qel::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Capture {
  std::string& sink;
  bool& cut;
  std::size_t limit;

  void take(const char* data, std::size_t n) {
    const std::size_t room = limit - std::min(limit, sink.size());
    if (n > room) cut = true;
    sink.append(data, std::min(n, room));
  }
};

asio::awaitable<void> read_all(asio::readable_pipe& pipe, Capture capture) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    capture.take(buf.data(), n);
    if (ec) co_return;
  }
}

// Takes what is already in the pipe without waiting for more: once the tool
// has exited, everything it wrote is there, and a background child of it
// that still holds the pipe must not hold up the result. Bounded, so such a
// child writing without pause cannot keep us here.
void drain_ready(asio::readable_pipe& pipe, Capture capture) {
  if (!pipe.is_open()) return;
  const int fd = pipe.native_handle();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  std::array<char, 16384> buf;
  constexpr std::size_t kMaxDrain = 1 << 20;  // the largest pipe buffer Linux gives by default
  for (std::size_t taken = 0; taken < kMaxDrain;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // would block, end of file or closed
    capture.take(buf.data(), static_cast<std::size_t>(n));
    taken += static_cast<std::size_t>(n);
  }
}

asio::awaitable<void> write_all(asio::writable_pipe& pipe, const std::string& data) {
  if (!data.empty()) co_await asio::async_write(pipe, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  pipe.close(ignored);
}

// The raw wait status, or the error of the wait.
asio::awaitable<Result<int>> wait_exit(ChildProcess& child) {
  auto waiting = child.wait();
  co_return co_await std::move(waiting);
}

asio::awaitable<void> pump(asio::writable_pipe& in, asio::readable_pipe& out, asio::readable_pipe& err,
                           const std::optional<std::string>& input, Capture out_capture, Capture err_capture) {
  if (input)
    co_await (write_all(in, *input) && read_all(out, out_capture) && read_all(err, err_capture));
  else
    co_await (read_all(out, out_capture) && read_all(err, err_capture));
}

// The tool is finished when it exits, not when the last holder of its
// output pipes lets go: a background child it left may keep them open.
asio::awaitable<Result<int>> run_child(ChildProcess& proc, asio::writable_pipe& in, asio::readable_pipe& out,
                                       asio::readable_pipe& err, const std::optional<std::string>& input,
                                       Capture out_capture, Capture err_capture) {
  auto either = pump(in, out, err, input, out_capture, err_capture) || wait_exit(proc);
  auto first = co_await std::move(either);
  if (first.index() == 0) {
    auto exit = wait_exit(proc);
    co_return co_await std::move(exit);
  }
  drain_ready(out, out_capture);
  drain_ready(err, err_capture);
  co_return std::move(std::get<1>(first));
}

// A pipe made by hand: the child's end is handed over by descriptor and
// closed here once the child has its copy.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  int take_read() { return std::exchange(read, -1); }
  int take_write() { return std::exchange(write, -1); }
  void close_read() {
    if (read >= 0) ::close(take_read());
  }
  void close_write() {
    if (write >= 0) ::close(take_write());
  }
};

std::unexpected<Error> start_error(const std::string& tool) {
  const std::error_code ec(errno, std::system_category());
  return fail_typed(ec, fmt::format("{}: {}", tool, ec.message()));
}

void record_status(int status, CommandOutput& result) {
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exit_code = -1;
  } else {
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

// A child that exits without reading all its input would otherwise end
// this process with SIGPIPE on the next write; the write's EPIPE suffices.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

asio::awaitable<Result<CommandOutput>> ProcessRunner::execute(CommandRequest request) {
  if (request.input) ignore_sigpipe();
  std::vector<std::string> argv;
  std::string program;
  if (options_.wrapper.empty()) {
    auto path = system_tool_command(request.tool);
    if (!path) co_return std::unexpected(std::move(path.error()));
    program = std::move(*path);
  } else {
    auto wrapper = system_tool_command(options_.wrapper.front());
    if (!wrapper) co_return std::unexpected(std::move(wrapper.error()));
    auto tool = system_tool_command(request.tool);
    if (!tool) co_return std::unexpected(std::move(tool.error()));
    program = std::move(*wrapper);
    argv.assign(options_.wrapper.begin() + 1, options_.wrapper.end());
    argv.push_back(std::move(*tool));
  }
  argv.insert(argv.end(), std::make_move_iterator(request.args.begin()), std::make_move_iterator(request.args.end()));
  argv.insert(argv.begin(), program);

  auto ex = co_await asio::this_coro::executor;
  // Our ends go to the pipe objects, the child's ends close once it has them.
  Pipe input, output, errors;
  if (request.input && !input.open()) co_return start_error(request.tool);
  if (!output.open() || !errors.open()) co_return start_error(request.tool);
  ChildStdio stdio{.in = request.input ? std::optional(input.read) : std::nullopt,
                   .out = output.write,
                   .err = errors.write};
  auto started = ChildProcess::spawn(ex, program, argv, stdio);
  input.close_read();
  output.close_write();
  errors.close_write();
  if (!started) co_return std::unexpected(std::move(started.error()).context(request.tool));

  CommandOutput result;
  try {
    asio::readable_pipe out(ex, output.take_read()), err(ex, errors.take_read());
    asio::writable_pipe in(ex);
    if (request.input) in.assign(input.take_write());
    Capture out_capture{result.out, result.out_cut, options_.output_limit};
    Capture err_capture{result.err, result.err_cut, options_.output_limit};
    asio::steady_timer timer(ex, options_.time_limit);
    auto within_limit = run_child(*started, in, out, err, request.input, out_capture, err_capture) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto done = co_await std::move(within_limit);
    if (done.index() == 1) {
      started->kill_group();
      co_return fail_typed(std::make_error_code(std::errc::timed_out), fmt::format("{} timed out", request.tool));
    }
    auto& status = std::get<0>(done);
    if (!status)
      co_return std::unexpected(std::move(status.error()).context(fmt::format("waiting for {}", request.tool)));
    record_status(*status, result);
  } catch (const boost::system::system_error& e) {
    co_return fail_typed(std::error_code(e.code().value(), std::system_category()),
                         fmt::format("{}: {}", request.tool, e.code().message()));
  }
  co_return result;
}

}  // namespace qel::platform
