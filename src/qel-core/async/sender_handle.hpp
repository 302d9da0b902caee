#pragma once
// The sender side of a channel, shared by watch, broadcast and queue: copies
// count as senders, a move passes the count on, and the last sender to go
// closes the channel. The channel state provides `mu`, `senders` and
// `close_locked()` (called with `mu` held).

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace qel::core::detail {

template <class State>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<State> st) : st_(std::move(st)) { attach(); }
  SenderHandle(const SenderHandle& o) : st_(o.st_) { attach(); }
  SenderHandle(SenderHandle&& o) noexcept : st_(std::move(o.st_)) {}
  SenderHandle& operator=(SenderHandle o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~SenderHandle() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) st_->close_locked();
  }

  // Null once moved from.
  State* get() const { return st_.get(); }
  State* operator->() const { return st_.get(); }
  State& operator*() const { return *st_; }
  const std::shared_ptr<State>& shared() const { return st_; }

 private:
  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  std::shared_ptr<State> st_;
};

}  // namespace qel::core::detail
