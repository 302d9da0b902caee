/*
 * Brings a run under the window's watch in three ways, each ending in follow, which hands over to
 * run_connection_from_window. connection_supervisor asks for a new run and clears a competing
 * tunnel when the service is busy. send_prepared_request sends one request once, and
 * follow_connection_task joins a run the service already lists. An error from any step ends the
 * task with that error, except that the supervisor answers Busy by trying again until its
 * deadline.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/link/connection_tasks.hpp"

#include <algorithm>

#include "qel-core/async/race.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-gui/link/errors.hpp"
#include "qel-gui/link/requests.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui {

namespace asio = boost::asio;
using records::Message;
using records::Request;

namespace {

asio::awaitable<Result<void>> follow(TaskContext& ctx, std::shared_ptr<IpcClient> client, std::uint64_t run,
                                     bool with_session) {
  // Without a session the follower gets null, so a run begun by a prepared request leaves the
  // window's session alone.
  FollowContext f{ctx.link, std::move(client), ctx.card, ctx.stop, with_session ? ctx.session : nullptr, ctx.random};
  auto following = run_connection_from_window(run, std::move(f));
  co_return co_await std::move(following);
}

bool is_busy(const Error& e) {
  const auto* se = find_service_error(e);
  return se && se->code == ServiceCode::Busy;
}

// Waits until the run's end moves or its channel closes; false at the deadline.
asio::awaitable<bool> end_moved_before(core::WatchReceiver<RunEnd>& end, core::Clock& clock,
                                       core::Clock::SteadyTime deadline) {
  auto change = end.changed();
  // A deadline already past becomes a zero wait, not a negative one.
  auto timed = core::with_timeout(clock, deadline > clock.now() ? deadline - clock.now() : core::Clock::Duration{0},
                                  std::move(change));
  auto moved = co_await std::move(timed);
  co_return moved.has_value();
}

}  // namespace

// Repeats the Connect until it is answered with Started or fails for good. A typical busy round:
// Connect gets Busy, the status lists a tunnel, that run is asked to end, its end moves, and the
// next Connect gets Started.
asio::awaitable<Result<void>> connection_supervisor(TaskContext ctx, records::Connect connect) {
  auto& clock = ctx.link.clock();
  auto waiting = ctx.link.await_service(kConnectWait);
  auto client = co_await std::move(waiting);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The user may have disconnected while the service was awaited; leaving before the Connect is
  // sent means no run is started, and this counts as success.
  if (ctx.stop.token.is_cancelled()) co_return Result<void>{};
  ctx.card.status.set_detail(records::phase::Enrolling{});
  // Counted from when the service answered, so the wait for it uses up none of these 15 seconds.
  // All rounds share this one deadline.
  const auto deadline = clock.now() + kClearDeadline;
  for (;;) {
    // The request takes a copy, since a later round may have to send the same Connect again.
    auto asking = (*client)->request(Request{connect});
    auto reply = co_await std::move(asking);
    Error refusal;
    if (reply) {
      if (auto* started = std::get_if<Message::Started>(&reply->body)) {
        auto following = follow(ctx, *client, started->run, true);
        co_return co_await std::move(following);
      }
      refusal = unexpected_answer(*reply);
    } else {
      refusal = std::move(reply.error());
    }
    // Only Busy is worth another round. Past the deadline the Busy refusal itself is returned.
    if (!is_busy(refusal) || clock.now() >= deadline) co_return std::unexpected(std::move(refusal));

    auto statusing = request_status(*client);
    auto status = co_await std::move(statusing);
    if (!status) co_return std::unexpected(std::move(status.error()));
    auto other = std::find_if(status->runs.begin(), status->runs.end(),
                              [](const auto& r) { return r.kind == records::RunKind::Tunnel; });
    // There is no pause on this path; the deadline test above is what bounds the repeats.
    if (other == status->runs.end()) continue;  // only holds: ask again at once
    const auto run = other->id;
    // A run already ending is not asked again, only waited for.
    if (!other->ending) {
      observe::log_info(kIpcTarget, {observe::Field{"run", std::to_string(run)}, observe::Field{"node", other->node_id}},
                        "another connection runs; it ends for the new one");
      auto ending = request_disconnect(*client, run, false);
      auto ended = co_await std::move(ending);
      if (!ended) co_return std::unexpected(std::move(ended.error()));
    }
    auto end = (*client)->runs().subscribe(run).end;
    auto waiting_end = end_moved_before(end, clock, deadline);
    if (co_await std::move(waiting_end)) continue;
    // The wait timed out, but the run may be gone without its end having been seen here. If the
    // service no longer lists it, one more Connect is sent, and a Busy answer to that one is final
    // because the deadline has passed. If it is still listed, the first refusal of this round is
    // returned.
    auto again = request_status(*client);
    auto later = co_await std::move(again);
    if (!later) co_return std::unexpected(std::move(later.error()));
    bool listed = std::any_of(later->runs.begin(), later->runs.end(), [&](const auto& r) { return r.id == run; });
    if (listed) co_return std::unexpected(std::move(refusal));
  }
}

asio::awaitable<Result<void>> send_prepared_request(TaskContext ctx, records::Request request) {
  auto waiting = ctx.link.await_service(kPreparedWait);
  auto client = co_await std::move(waiting);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Moved, not copied: this request is sent once, and a Busy answer is returned as an error
  // without clearing anything.
  auto asking = (*client)->request(std::move(request));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto* started = std::get_if<Message::Started>(&reply->body);
  if (!started) co_return std::unexpected(unexpected_answer(*reply));
  auto following = follow(ctx, *client, started->run, false);
  co_return co_await std::move(following);
}

asio::awaitable<Result<void>> follow_connection_task(TaskContext ctx, std::uint64_t run) {
  // Makes a single connect attempt, with no waiting for a service that does not answer.
  auto connecting = ctx.link.connect_service();
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto statusing = request_status(*client);
  auto status = co_await std::move(statusing);
  if (!status) co_return std::unexpected(std::move(status.error()));
  bool listed = std::any_of(status->runs.begin(), status->runs.end(), [&](const auto& r) { return r.id == run; });
  // The run ended before it could be followed, which is a normal finish and not an error.
  if (!listed) co_return Result<void>{};
  auto following = follow(ctx, *client, run, true);
  co_return co_await std::move(following);
}

}  // namespace qel::gui
