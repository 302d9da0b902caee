/*
 * Drives one followed run with a single loop. Each turn copies the run's phase to the card,
 * returns if the run has ended, and otherwise handles one event: stop, link end, phase or end
 * change, steering, session token or tick. An event that is already ready is found by polling;
 * only when none is does the loop race one wait for each enabled event. Phase and end events need
 * no handling beyond a check for closure, since the next turn reads both channels again.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/link/follow.hpp"

#include <functional>
#include <vector>

#include "qel-core/async/race.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-gui/link/errors.hpp"
#include "qel-gui/link/requests.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui {

namespace asio = boost::asio;

namespace {

// The index of the first of arms to complete; the others are cancelled.
asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> arms, std::size_t from = 0) {
  // Ends the recursion: the last arm is awaited without a race. Three arms nest as race(0, race(1,
  // 2)), and a win by arm 2 comes back through both levels as 2. The list must hold at least one
  // arm, which the loop below ensures because PipeEnded and Tick are always enabled.
  if (arms.size() - from == 1) {
    co_await std::move(arms[from]);
    co_return from;
  }
  auto head = std::move(arms[from]);  // rest leaves this slot alone
  auto rest = first_of(std::move(arms), from + 1);
  auto both = core::race(std::move(head), std::move(rest));
  auto r = co_await std::move(both);
  if (r.index() == 0) co_return from;
  co_return std::get<1>(r);
}

// Gives every receiver type the same awaitable<void> shape, so the waits fit in one vector. The
// receiver is held by pointer and must outlive the wait. Whether a new value or a closure ended it
// is left for has_new to find out.
template <class T>
asio::awaitable<void> change_of(core::WatchReceiver<T>* rx) {
  auto w = rx->changed();
  co_await std::move(w);
}

template <class T>
bool ready(const core::WatchReceiver<T>& rx) {
  // Closure counts as ready too, so that a closed channel gets handled instead of waited on.
  return rx.has_changed() || rx.is_closed();
}

// After an event of rx fired: true for a new value (now seen), false when
// the channel closed instead. A wait that fired has already seen it.
template <class T>
bool has_new(core::WatchReceiver<T>& rx, bool waited) {
  // After a wait has_changed() can no longer tell, as the value is already marked seen, so only
  // closure is checked. After polling, an unseen value is looked for first, and its absence means
  // that closure made the channel ready.
  if (waited) return !rx.is_closed();
  if (!rx.has_changed()) return false;
  (void)rx.get();  // marks it seen
  return true;
}

// True when the link ends before grace has passed; a stop asked for
// meanwhile ends the wait, since nothing is left to disconnect.
asio::awaitable<bool> pipe_ends_within(core::CancelToken pipe, core::CancelToken stop, core::Clock& clock,
                                       core::Clock::Duration grace) {
  // The link is checked before the stop, so with both already cancelled the answer is true.
  if (pipe.is_cancelled()) co_return true;
  if (stop.is_cancelled()) co_return false;
  auto either = core::race(pipe.cancelled(), stop.cancelled());
  auto timed = core::with_timeout(clock, grace, std::move(either));
  auto r = co_await std::move(timed);
  // r is empty when grace ran out, and index 1 means the stop won; both give false.
  co_return r && r->index() == 0;
}

// The four Steer events must stay adjacent and in the order of SteerAction's values: e - Steer0
// serves both as array index and as the action, so Steer2 (6) gives 6 - 4 = 2. Count stays last,
// as it is the number of events, 10.
enum Event : std::size_t { Stop, PipeEnded, PhaseMoved, EndMoved, Steer0, Steer1, Steer2, Steer3, SessionPushed, Tick, Count };

}  // namespace

asio::awaitable<Result<void>> run_connection_from_window(std::uint64_t run, FollowContext ctx) {
  auto& clock = ctx.link.clock();
  auto receivers = ctx.client->runs().subscribe(run);
  auto& phase_rx = receivers.phase;
  auto& end_rx = receivers.end;
  std::array<core::WatchReceiver<std::uint64_t>, 4> steer_rx{ctx.card.steer[0].subscribe(), ctx.card.steer[1].subscribe(),
                                                            ctx.card.steer[2].subscribe(), ctx.card.steer[3].subscribe()};
  auto session_rx = ctx.link.watches()->session.subscribe();
  // Starts from the token already held, so the first tick, due at once, sends only a token that
  // has changed since.
  std::optional<std::string> last_session = ctx.session ? ctx.session->session() : std::nullopt;
  auto next_tick = clock.now();
  auto pipe = ctx.client->token();
  bool disconnect_requested = false;
  // A closed channel would be ready on every turn and keep the loop spinning, so its flag is
  // cleared and the event drops out.
  std::array<bool, 4> steer_open{true, true, true, true};
  bool session_open = true;

  auto go_idle = [&] { ctx.card.status.set_detail(records::phase::Idle{}); };

  for (;;) {
    {
      auto [phase, reason] = phase_from_wire(phase_rx.get());
      auto shown = ctx.card.status.current();
      // This runs on every turn, ticks included, so the card is touched only when phase or reason
      // differs.
      if (shown.phase != phase || shown.reason != reason) ctx.card.set_phase(std::move(phase), reason);
    }
    {
      // Read before any waiting, so a run that is already over is noticed on the first turn.
      RunEnd end = end_rx.get();
      if (!std::holds_alternative<RunPending>(end)) {
        go_idle();
        if (auto* with = std::get_if<RunEndedWith>(&end)) co_return std::unexpected(error_from_wire(std::move(with->error)));
        // A stopping service ends its runs cleanly and then closes the
        // socket; a run ended by another window leaves the socket open.
        if (!disconnect_requested) {
          auto closing = pipe_ends_within(pipe, ctx.stop.token, clock, kStoppingGrace);
          if (co_await std::move(closing)) co_return std::unexpected(service_stopped());
        }
        co_return Result<void>{};
      }
    }

    auto enabled = [&](std::size_t e) {
      switch (e) {
        // Enabled only until the disconnect is asked for; the stop token stays cancelled and would
        // otherwise fire on each turn.
        case Stop: return !disconnect_requested;
        case Steer0: case Steer1: case Steer2: case Steer3: return steer_open[e - Steer0];
        case SessionPushed: return session_open;
        default: return true;
      }
    };
    auto is_ready = [&](std::size_t e) {
      switch (e) {
        case Stop: return ctx.stop.token.is_cancelled();
        case PipeEnded: return pipe.is_cancelled();
        case PhaseMoved: return ready(phase_rx);
        case EndMoved: return ready(end_rx);
        case SessionPushed: return ready(session_rx);
        case Tick: return clock.now() >= next_tick;
        default: return ready(steer_rx[e - Steer0]);
      }
    };
    // Fair: look from a random event on, in cyclic order.
    const std::size_t start = ctx.random->uniform(0, Count - 1);
    std::optional<std::size_t> fired;
    bool waited = false;
    for (std::size_t i = 0; i < Count && !fired; ++i) {
      // With start 8 the order is 8, 9, 0, 1 and so on up to 7, so a busy event cannot keep
      // shutting out the ones after it.
      std::size_t e = (start + i) % Count;
      if (enabled(e) && is_ready(e)) fired = e;
    }
    if (!fired) {
      std::vector<asio::awaitable<void>> arms;
      // Maps an arm's position back to its event, since disabled events leave gaps: with start 8
      // and the session channel closed, arm 0 is Tick and which[0] is 9.
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < Count; ++i) {
        std::size_t e = (start + i) % Count;
        if (!enabled(e)) continue;
        which.push_back(e);
        switch (e) {
          case Stop: arms.push_back(ctx.stop.token.cancelled()); break;
          case PipeEnded: arms.push_back(pipe.cancelled()); break;
          case PhaseMoved: arms.push_back(change_of(&phase_rx)); break;
          case EndMoved: arms.push_back(change_of(&end_rx)); break;
          case SessionPushed: arms.push_back(change_of(&session_rx)); break;
          case Tick: arms.push_back(core::sleep_until(clock, next_tick)); break;
          default: arms.push_back(change_of(&steer_rx[e - Steer0])); break;
        }
      }
      auto waiting = first_of(std::move(arms));
      fired = which[co_await std::move(waiting)];
      waited = true;
    }

    switch (*fired) {
      case Stop: {
        // Set whatever the request's outcome, so that a clean end or a lost link from here on
        // counts as success. A failed request is only logged, and the loop goes on following the
        // run.
        disconnect_requested = true;
        auto asking = request_disconnect(ctx.client, run, ctx.stop.release->load());
        auto done = co_await std::move(asking);
        if (!done)
          observe::log_warn(kIpcTarget, {observe::Field{"error", done.error().display()}},
                            "the service could not be asked to disconnect");
        break;
      }
      case PipeEnded:
        go_idle();
        if (disconnect_requested) co_return Result<void>{};
        co_return std::unexpected(service_stopped());
      case PhaseMoved:
      case EndMoved: {
        // A closed channel means the run's entry is gone: count the link as ended.
        bool closed = *fired == PhaseMoved ? phase_rx.is_closed() : end_rx.is_closed();
        // This is the client's own token, so cancelling it also stops the connection's reader and
        // writer. A later turn then leaves through PipeEnded, unless an end of the run is read
        // first.
        if (closed) pipe.cancel();
        break;
      }
      case SessionPushed: {
        if (!has_new(session_rx, waited)) {
          session_open = false;
          break;
        }
        auto token = session_rx.get();
        if (token && ctx.session) {
          ctx.session->adopt_session(*token);
          // Remembered so that the next tick does not send the service its own token back.
          last_session = *token;
        }
        break;
      }
      case Tick: {
        // Counted from now rather than from the last due time, so a slow turn is not followed by a
        // burst of ticks.
        next_tick = clock.now() + kSessionTick;
        if (!ctx.session) break;
        auto current = ctx.session->session();
        if (!current || current == last_session) break;
        // Recorded before the request, so a token whose hand-over fails is logged once and not
        // sent again at each tick.
        last_session = current;
        auto asking = ctx.client->request(records::Request{records::Request::Session{*current}});
        auto reply = co_await std::move(asking);
        if (!reply)
          observe::log_debug(kIpcTarget, {observe::Field{"error", reply.error().display()}},
                             "the new session could not be handed to the service");
        break;
      }
      default: {
        auto& rx = steer_rx[*fired - Steer0];
        if (!has_new(rx, waited)) {
          steer_open[*fired - Steer0] = false;
          break;
        }
        auto steering = request_steer(ctx.client, run, static_cast<records::SteerAction>(*fired - Steer0));
        co_await std::move(steering);
        break;
      }
    }
  }
}

}  // namespace qel::gui
