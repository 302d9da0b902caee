#include "qel-core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace qel::core {
namespace {

std::atomic<std::uint32_t> g_temp_counter{0};

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that a deferred write may surface here.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

qel::Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Makes the rename durable. Some file systems cannot sync a folder
// (EINVAL); the rename itself has then still happened.
qel::Result<void> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  Fd dir(fd);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return std::unexpected(io_error_from_errno(errno));
  return {};
}

}  // namespace

qel::Error io_error(std::error_code ec) {
  std::string text = ec.category() == std::system_category() || ec.category() == std::generic_category()
                         ? fmt::format("{} (os error {})", ec.message(), ec.value())
                         : ec.message();
  return qel::Error::typed(ec, std::move(text));
}

qel::Error io_error_from_errno(int err) { return io_error(std::error_code(err, std::system_category())); }

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::uint64_t pid, std::uint32_t counter) {
  const std::string suffix = fmt::format(".{}-{}.tmp", pid, counter);
  std::string name = target.filename().string();
  // A name that fits the folder must not fail only because of the suffix:
  // shorten the copy of it. The pid and counter keep temporary names apart.
  const std::size_t room = kMaxFileNameBytes - 1 - suffix.size();
  if (name.size() > room) name.resize(room);
  return target.parent_path() / ("." + name + suffix);
}

std::uint32_t next_atomic_temp_counter() { return g_temp_counter.load(); }

namespace {

qel::Result<void> write_through_temp(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                     unsigned mode) {
  const auto temp = atomic_temp_path(path, static_cast<std::uint64_t>(::getpid()), g_temp_counter.fetch_add(1));
  const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(io_error_from_errno(errno));
  Fd file(raw);

  // Past this point a failure removes the temporary file and leaves the
  // target as it was: writing the target in place instead could leave it
  // truncated, which is worse than keeping the old content.
  const auto abandon = [&](qel::Error e) -> qel::Result<void> {
    if (file.get() >= 0) file.close();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  // The umask may have narrowed the mode at creation; state it exactly.
  if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) return abandon(io_error_from_errno(errno));
  if (auto w = write_all(file.get(), bytes); !w) return abandon(std::move(w.error()));
  if (::fsync(file.get()) != 0) return abandon(io_error_from_errno(errno));
  if (file.close() != 0) return abandon(io_error_from_errno(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(io_error_from_errno(errno));
  return sync_folder(path.parent_path());
}

}  // namespace

qel::Result<void> write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        unsigned mode) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return qel::fail_typed(std::make_error_code(std::errc::invalid_argument), "no file name");
  return qel::with_context(write_through_temp(path, bytes, mode), fmt::format("writing {}", path.string()));
}

qel::Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  return write_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

}  // namespace qel::core
