/*
 * Broadcasts traffic counters and rotated session tokens at a fixed pace. periodic_task owns the
 * state and hands it to periodic_tick, which copies what it needs from the run table under
 * shared.mu, then queries the system and broadcasts with the lock released.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/service/periodic.hpp"

#include <algorithm>

#include "qel-client/service/constants.hpp"
#include "qel-core/async/race.hpp"
#include "qel-core/async/sleep.hpp"

namespace qel::client::service {

namespace asio = boost::asio;

void periodic_tick(ServiceShared& shared, PeriodicState& state) {
  bool any_run = false;
  std::vector<PeriodicState::Token> tokens;
  {
    std::lock_guard lock(shared.mu);
    any_run = !shared.runs.empty();
    for (const auto& e : shared.runs)
      if (e.control) tokens.push_back({e.id, e.control->session_token(), e.owner});
  }
  auto traffic = shared.system->traffic_snapshot();
  if (any_run || traffic != state.last_traffic) {
    state.last_traffic = traffic;
    shared.broadcast(records::Message{records::Message::Traffic{traffic}});
  }
  for (const auto& t : tokens) {
    auto before = std::find_if(state.last_tokens.begin(), state.last_tokens.end(),
                               [&](const PeriodicState::Token& o) { return o.run == t.run; });
    // A run seen for the first time is only recorded: token A on the first tick sends nothing,
    // token B on the next goes to the owner. An empty token is stored too, so the one that follows
    // it counts as a change.
    if (before == state.last_tokens.end() || !t.token) continue;
    // A run with no known owner sends its token to nobody.
    if (t.token != before->token && t.owner)
      shared.broadcast(records::Message{records::Message::Session{*t.token}}, t.owner);
  }
  state.last_tokens = std::move(tokens);
}

asio::awaitable<void> periodic_task(std::shared_ptr<ServiceShared> shared, core::CancelToken stop) {
  PeriodicState state;
  auto next = shared->clock.now();
  while (!stop.is_cancelled()) {
    auto wait = core::sleep_until(shared->clock, next);
    auto slept = core::until_cancelled(stop, std::move(wait));
    auto r = co_await std::move(slept);
    if (!r) co_return;
    periodic_tick(*shared, state);
    // Counts from the planned time, not from now, so a late tick does not push back the ones after
    // it.
    next += kTick;
  }
}

}  // namespace qel::client::service
