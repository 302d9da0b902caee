/*
 * Takes the lock in one try that never waits and keeps it in a move-only object, whose open
 * descriptor is what holds the lock.
 */
#include "qel-gui/platform/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qel::gui::platform {

LockFile LockFile::open_and_lock(const std::filesystem::path& path) {
  LockFile f;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // flock needs no write access, so a read-only file can still be locked.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;  // no file at all: run without the lock
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    f.fd_ = fd;
    f.outcome_ = Outcome::Locked;
  } else if (errno == EWOULDBLOCK) {
    ::close(fd);
    f.outcome_ = Outcome::HeldElsewhere;
  } else {
    f.fd_ = fd;  // kept open, but unprotected
  }
  return f;
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    outcome_ = o.outcome_;
    // Otherwise the source's destructor would close the descriptor now held here.
    o.fd_ = -1;
  }
  return *this;
}

void LockFile::close() {
  if (fd_ < 0) return;
  if (outcome_ == Outcome::Locked) ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace qel::gui::platform
