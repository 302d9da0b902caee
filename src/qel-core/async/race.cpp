#include "qel-core/async/race.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "qel-core/async/wait_list.hpp"

namespace qel::core::detail {
namespace {
// Claims walk a chain of nested races, so one lock covers them all; it is
// held only to read and set winners.
std::mutex& claim_mutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

asio::any_io_executor plain_executor(const asio::any_io_executor& ex) {
  if (const auto* arm = ex.target<ArmExecutor>()) return arm->inner();
  return ex;
}

std::shared_ptr<RaceCore> RaceCore::make(const asio::any_io_executor& ex, const asio::cancellation_state& cs) {
  auto core = std::make_shared<RaceCore>();
  core->ex_ = plain_executor(ex);
  if (const auto* arm = ex.target<ArmExecutor>()) {
    // A child task started with an arm's executor is not that arm: its
    // cancellation slot differs.
    if (arm->race()->runs_arm(arm->arm(), cs.slot())) {
      core->parent_ = arm->race();
      core->parent_arm_ = arm->arm();
    }
  }
  return core;
}

// co_spawn keeps a cancellation handler in the arm's signal, and that
// handler holds the arm executor, which holds this race: a cycle. It is
// broken once the arm's spawned coroutine is gone. The completion handler
// still runs inside that coroutine, whose cancellation state lives in the
// handler's memory, so the slot is released from a job posted behind it.
// A job the context drops unrun releases it as well.
struct RaceCore::ReleaseSlot {
  std::shared_ptr<RaceCore> core;
  int arm;
  ReleaseSlot(std::shared_ptr<RaceCore> c, int i) : core(std::move(c)), arm(i) {}
  ReleaseSlot(ReleaseSlot&& o) noexcept : core(std::move(o.core)), arm(o.arm) {}
  ReleaseSlot& operator=(ReleaseSlot&&) = delete;
  ~ReleaseSlot() {
    if (core) core->signals_[arm].slot().clear();
  }
  void operator()() {}
};

// Also when destroyed uncalled: the context went away with the arm parked.
struct RaceCore::ArmDone {
  std::shared_ptr<RaceCore> core;
  int arm;
  ArmDone(std::shared_ptr<RaceCore> c, int i) : core(std::move(c)), arm(i) {}
  ArmDone(ArmDone&& o) noexcept = default;
  ArmDone& operator=(ArmDone&&) = delete;
  ~ArmDone() { release(); }
  void operator()(std::exception_ptr) { release(); }
  void release() {
    if (!core) return;
    auto ex = core->ex_;
    asio::post(ex, ReleaseSlot(std::move(core), arm));
  }
};

void RaceCore::start(const std::shared_ptr<RaceCore>& self, int i, asio::awaitable<void> arm) {
  asio::co_spawn(asio::any_io_executor(ArmExecutor(self->ex_, self, i)), std::move(arm),
                 asio::bind_cancellation_slot(self->signals_[i].slot(), ArmDone(self, i)));
}

bool RaceCore::runs_arm(int i, const asio::cancellation_slot& own) const {
  return !done_[i] && own.is_connected() && slots_[i] == own;
}

bool RaceCore::enter(int i, const asio::cancellation_slot& own) {
  slots_[i] = own;
  std::lock_guard lock(claim_mutex());
  const RaceCore* c = this;
  for (int a = i; c; a = c->parent_arm_, c = c->parent_.get())
    if (c->winner_ >= 0 && c->winner_ != a) return false;
  return true;
}

bool RaceCore::claim(int i) {
  std::vector<std::pair<RaceCore*, int>> lost;
  {
    std::lock_guard lock(claim_mutex());
    for (std::pair<RaceCore*, int> at{this, i}; at.first; at = {at.first->parent_.get(), at.first->parent_arm_})
      if (at.first->winner_ >= 0 && at.first->winner_ != at.second) return false;
    for (std::pair<RaceCore*, int> at{this, i}; at.first; at = {at.first->parent_.get(), at.first->parent_arm_}) {
      if (at.first->winner_ >= 0) continue;
      at.first->winner_ = at.second;
      lost.emplace_back(at.first, 1 - at.second);
    }
  }
  // Cancelled at once, so a loser woken meanwhile finds itself cancelled when
  // it resumes and takes nothing.
  for (auto [c, a] : lost) c->cancel_arm(a, asio::cancellation_type::all);
  return true;
}

void RaceCore::cancel_arm(int i, asio::cancellation_type t) {
  if (!done_[i]) signals_[i].emit(t);
}

void RaceCore::leave(int i) {
  done_[i] = true;
  if (--running_ > 0) return;
  auto node = std::static_pointer_cast<WaitNode>(std::exchange(finish_node_, nullptr));
  // A node already done was abandoned: the awaiting coroutine, and the slot
  // in it, went with its context.
  if (!node || node->done()) return;
  if (outer_.is_connected()) outer_.clear();
  node->complete({});
}

asio::awaitable<void> RaceCore::finish(std::shared_ptr<RaceCore> self) {
  auto install = [&self](const std::shared_ptr<WaitNode>& node, asio::cancellation_slot& slot) {
    if (self->running_ == 0) {
      node->complete({});
      return;
    }
    self->finish_node_ = node;
    if (slot.is_connected()) {
      self->outer_ = slot;
      slot.assign([core = self](asio::cancellation_type t) {
        core->cancel_arm(0, t);
        core->cancel_arm(1, t);
      });
    }
  };
  auto wait = suspend(install);
  co_await std::move(wait);
  if (self->error_) std::rethrow_exception(self->error_);
}

}  // namespace qel::core::detail
