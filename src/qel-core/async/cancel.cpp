#include "qel-core/async/cancel.hpp"

#include <mutex>

#include "qel-core/async/wait_list.hpp"

namespace qel::core {
namespace detail {

struct CancelState {
  struct WakeWaiters {
    CancelState* self;
    void operator()() const {
      std::lock_guard lock(self->mu);
      self->waiters.wake_all();
    }
  };
  struct Forward {
    CancelState* self;
    void operator()() const { self->source.request_stop(); }
  };

  CancelState() : wake(source.get_token(), WakeWaiters{this}) {}

  std::stop_source source;
  std::mutex mu;
  WaitList waiters;
  std::stop_callback<WakeWaiters> wake;
  // Set on children. The parent is kept alive so a grandchild still hears
  // the root when the handles in between are gone; the callback unregisters
  // from the parent (before the parent is released) when the child goes.
  std::shared_ptr<CancelState> parent;
  std::optional<std::stop_callback<Forward>> from_parent;
};

}  // namespace detail

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

CancelToken CancelToken::child() const {
  auto st = std::make_shared<detail::CancelState>();
  st->parent = state_;
  st->from_parent.emplace(state_->source.get_token(), detail::CancelState::Forward{st.get()});
  return CancelToken(std::move(st));
}

void CancelToken::cancel() const { state_->source.request_stop(); }

bool CancelToken::is_cancelled() const { return state_->source.stop_requested(); }

CancelRegistration CancelToken::on_cancel(std::function<void()> f) const {
  return CancelRegistration(
      std::make_unique<CancelRegistration::Callback>(state_->source.get_token(), std::move(f)));
}

namespace {
// Takes the state by value: the token may be a temporary of the caller.
asio::awaitable<void> wait_cancelled(std::shared_ptr<detail::CancelState> st) {
  auto ready = [&st] { return st->source.stop_requested(); };
  auto take = [] {};
  auto w = detail::wait_to_take(st->mu, st->waiters, ready, take);
  co_await std::move(w);
}
}  // namespace

asio::awaitable<void> CancelToken::cancelled() const { return wait_cancelled(state_); }

}  // namespace qel::core
