/*
 * Follows one run from start to end. The run goes in a child task that leaves its result in a
 * shared slot and signals a watch; watch_run races that signal against status changes and
 * broadcasts each new phase it sees. Cleanup then goes in order: table entry, session token, kill
 * switch, Ended, final snapshot.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/service/run_watch.hpp"

#include "qel-client/service/constants.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/async/watch.hpp"
#include "qel-observe/log.hpp"

namespace qel::client::service {

namespace asio = boost::asio;
using observe::Field;

namespace {

// The run in a child task, so phase changes can be awaited beside it; its
// end is published on a watch.
asio::awaitable<void> drive(asio::awaitable<Result<void>> run, std::shared_ptr<std::optional<Result<void>>> out,
                            core::WatchSender<bool> done) {
  // The result must be stored before done is sent: watch_run reads the slot once it sees done, and
  // would otherwise find it empty and report a failure.
  auto r = co_await std::move(run);
  *out = std::move(r);
  done.send(true);
}

}  // namespace

asio::awaitable<void> watch_run(std::shared_ptr<ServiceShared> shared, std::uint64_t id, records::StatusTx status,
                                asio::awaitable<Result<void>> run) {
  // Subscribed before the run is spawned, so no phase change the run makes can come before the
  // subscription.
  auto phases = status.subscribe();
  auto [done_tx, done_rx] = core::make_watch(false);
  auto result = std::make_shared<std::optional<Result<void>>>();
  const auto& where = shared->run_executor ? shared->run_executor : shared->executor;
  core::ScopedTask<void> child(core::spawn(where, drive(std::move(run), result, done_tx)));

  auto first = broadcast_snapshot(shared);
  co_await std::move(first);
  std::optional<records::WirePhase> last;
  while (true) {
    auto now = status.current();
    auto wire = records::WirePhase::from_status(now.phase, now.reason);
    // A status change need not change the wire phase, so equal ones are not sent again.
    if (!last || *last != wire) {
      shared->broadcast(records::Message{records::Message::Phase{id, wire}});
      last = wire;
    }
    // Checked after the broadcast, so even a run that ends at once has a phase sent.
    if (done_rx.get()) break;
    auto phase_changed = phases.changed();
    auto run_done = done_rx.changed();
    auto either = core::race(std::move(phase_changed), std::move(run_done));
    co_await std::move(either);
  }
  auto outcome = result->has_value() ? std::move(**result) : Result<void>(fail("the run ended without a result"));

  std::optional<RunEntry> entry;
  bool release_now = false;
  {
    std::lock_guard lock(shared->mu);
    auto it = std::find_if(shared->runs.begin(), shared->runs.end(), [&](const RunEntry& e) { return e.id == id; });
    if (it != shared->runs.end()) {
      entry = std::move(*it);
      shared->runs.erase(it);
    }
    // Decided under the same lock as the erase, so only the run that empties the table can
    // release. With runs 3 and 4, the end of 3 leaves the flag set; the end of 4 clears it and
    // releases.
    if (shared->release_when_idle && shared->runs.empty()) {
      shared->release_when_idle = false;
      release_now = true;
    }
  }
  std::optional<records::WireError> error;
  if (outcome) {
    observe::log_info(kTarget, {Field{"run", std::to_string(id)}}, "ended");
  } else {
    observe::log_warn(kTarget, {Field{"run", std::to_string(id)}, Field{"error", outcome.error().display()}},
                      "the connection ended");
    error = records::WireError::from_error(outcome.error());
  }
  if (entry && entry->control) entry->control->forget_session();
  // Dropped before the release, and outside the lock, so what the entry owns does not last into
  // it.
  entry.reset();
  if (release_now) {
    auto rel = release_kill_switch(shared->system);
    co_await std::move(rel);
  }
  // Sent after the release attempt, so the snapshot that follows shows its effect on the kill
  // switch and no longer lists this run.
  shared->broadcast(records::Message{records::Message::Ended{id, std::move(error)}});
  auto last_snapshot = broadcast_snapshot(shared);
  co_await std::move(last_snapshot);
}

void spawn_run(const std::shared_ptr<ServiceShared>& shared, std::uint64_t id, records::StatusTx status,
               asio::awaitable<Result<void>> run) {
  auto task = core::spawn(shared->executor, watch_run(shared, id, std::move(status), std::move(run)));
  (void)task;  // detached: the run belongs to no window
}

}  // namespace qel::client::service
