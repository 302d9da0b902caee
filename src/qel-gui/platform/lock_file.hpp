#pragma once
// The exclusive lock on "qel.lock" in the state folder: a non-blocking
// flock over the whole file, with the outcomes the start-up tells apart.

#include <filesystem>

namespace qel::gui::platform {

class LockFile {
 public:
  enum class Outcome { Locked, HeldElsewhere, NoLock };

  // Opens path for writing (created when missing), else for reading, and
  // tries the lock without waiting. HeldElsewhere closes the file again;
  // NoLock keeps whatever file could be opened and runs without the lock.
  static LockFile open_and_lock(const std::filesystem::path& path);

  LockFile() = default;
  LockFile(LockFile&& o) noexcept : fd_(o.fd_), outcome_(o.outcome_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { close(); }

  Outcome outcome() const { return outcome_; }
  // Unlocks and closes; the normal end does this before exiting.
  void close();

 private:
  int fd_ = -1;
  Outcome outcome_ = Outcome::NoLock;
};

}  // namespace qel::gui::platform
