#pragma once
// Cancellation flows from parent to child: a token cancels every child made
// from it (before or after the cancel), a child cancelled alone leaves its
// parent running. Tokens are cheap handles to shared state; copies are the
// same token. Thread-safe.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace qel::core {

namespace detail {
struct CancelState;
}

// Keeps a cancel callback registered; destroying it unregisters the callback.
// If the callback is running on another thread, the destructor waits for it to
// return (std::stop_callback semantics), so do not destroy a registration
// while holding a lock the callback takes.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  bool active() const { return callback_ != nullptr; }
  void reset() { callback_.reset(); }

 private:
  friend class CancelToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelRegistration(std::unique_ptr<Callback> cb) : callback_(std::move(cb)) {}
  std::unique_ptr<Callback> callback_;
};

class CancelToken {
 public:
  // A new root token, not cancelled.
  CancelToken();

  // A token cancelled together with this one (at once if this one already is).
  CancelToken child() const;

  // Idempotent; cancels every child. Callbacks run on the calling thread.
  void cancel() const;
  bool is_cancelled() const;

  // Runs `f` once when the token is cancelled: now, on this thread, if it
  // already is. The callback must not throw.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> f) const;

  // Completes when the token is cancelled (at once if it already is). Throws
  // boost::system::system_error(operation_aborted) when the awaiting coroutine
  // is itself cancelled.
  boost::asio::awaitable<void> cancelled() const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.state_ == b.state_; }

 private:
  explicit CancelToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace qel::core
