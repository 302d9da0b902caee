#include "qel-client/config/file_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qel::client {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<Error> system_fault(FileReadStage stage, int err) {
  return fail_typed(stage, std::strerror(err));
}

}  // namespace

Result<FileContents> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait
  // forever, before the type check below could refuse it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return system_fault(FileReadStage::Open, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_fault(FileReadStage::Open, errno);
  if (S_ISDIR(st.st_mode)) return system_fault(FileReadStage::Read, EISDIR);
  if (!S_ISREG(st.st_mode)) return fail_typed(FileReadStage::Open, "not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return system_fault(FileReadStage::Open, errno);

  FileContents out;
  out.shared_with_others = (st.st_mode & 077) != 0;
  // Read until end of file rather than trusting st_size, which is zero for
  // some files of /proc and /sys; stop one byte past the limit.
  if (st.st_size > 0) out.bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes));
  char buf[8192];
  // Key files pass through this buffer: leave nothing of them on the stack.
  struct Wipe {
    char* p;
    std::size_t n;
    ~Wipe() { ::explicit_bzero(p, n); }
  } wipe{buf, sizeof buf};
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_fault(FileReadStage::Read, errno);
    }
    if (n == 0) break;
    if (out.bytes.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail_typed(FileReadStage::Read, fmt::format("the file is larger than {} bytes", max_bytes));
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace qel::client
