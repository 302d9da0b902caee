#pragma once
// A lock a task may hold across waits: lock() parks the task, not the
// thread; try_lock() never waits. Unlocking wakes one parked task.

#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/notify.hpp"

namespace qel::gui {

class AsyncLock {
 public:
  boost::asio::awaitable<void> lock() {
    for (;;) {
      if (try_lock()) co_return;
      auto woken = free_.notified();
      co_await std::move(woken);
    }
  }
  bool try_lock() {
    std::lock_guard g(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard g(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  core::Notify free_;
};

// Unlocks on scope exit.
class AsyncLockHeld {
 public:
  explicit AsyncLockHeld(AsyncLock& l) : lock_(&l) {}
  AsyncLockHeld(const AsyncLockHeld&) = delete;
  AsyncLockHeld& operator=(const AsyncLockHeld&) = delete;
  ~AsyncLockHeld() { lock_->unlock(); }

 private:
  AsyncLock* lock_;
};

}  // namespace qel::gui
