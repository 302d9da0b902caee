/*
 * Turns what the service sends by itself into the latest values that other threads read.
 * apply_message sorts a message by its body: traffic, status and session go to LinkWatches, phases
 * and ends to RunRegistry, log lines to the sink. The registry makes a run's entry when a
 * subscriber, a phase or an end first names it, so a subscriber and the first message may come in
 * either order. One mutex guards the map and the sends into its entries.
 */
#include "qel-gui/link/watches.hpp"

#include <algorithm>
#include <vector>

#include "qel-control/route_generation.hpp"

namespace qel::gui {

LinkWatches::LinkWatches(LogSink sink)
    : traffic(core::make_watch(TrafficCounters{}).first),
      status(core::make_watch(std::optional<records::Status>{}).first),
      session(core::make_watch(std::optional<std::string>{}).first),
      log_sink(std::move(sink)) {}

// The caller holds mu_. A new entry starts as RunPending, the variant's first alternative. The
// reference outlives later inserts, since unordered_map keeps its elements in place, but not the
// erase in trim_locked.
RunRegistry::Entry& RunRegistry::entry_locked(std::uint64_t run) {
  auto it = runs_.find(run);
  if (it == runs_.end())
    it =
        runs_.emplace(run, Entry{core::make_watch(records::WirePhase{}).first, core::make_watch(RunEnd{}).first}).first;
  return it->second;
}

RunReceivers RunRegistry::subscribe(std::uint64_t run) {
  std::lock_guard lock(mu_);
  auto& e = entry_locked(run);
  return RunReceivers{e.phase.subscribe(), e.end.subscribe()};
}

void RunRegistry::set_phase(std::uint64_t run, records::WirePhase phase) {
  std::lock_guard lock(mu_);
  entry_locked(run).phase.send(std::move(phase));
}

void RunRegistry::set_end(std::uint64_t run, RunEnd end) {
  std::lock_guard lock(mu_);
  entry_locked(run).end.send(std::move(end));
  // Trimming after the send counts this run among the ended ones; if 16 ended runs have higher
  // ids, this one is dropped at once.
  trim_locked();
}

// Drops the ended runs with the lowest ids, whatever order they ended in. With 18 ended, i takes 0
// and 1 and stops at 2, as 2 + 16 is not below 18.
void RunRegistry::trim_locked() {
  std::vector<std::uint64_t> ended;
  for (const auto& [id, e] : runs_)
    if (!std::holds_alternative<RunPending>(e.end.get())) ended.push_back(id);
  if (ended.size() <= kKeptEndedRuns) return;
  std::sort(ended.begin(), ended.end());
  for (std::size_t i = 0; i + kKeptEndedRuns < ended.size(); ++i) {
    auto it = runs_.find(ended[i]);
    it->second.phase.close();
    it->second.end.close();
    runs_.erase(it);
  }
}

void RunRegistry::apply_snapshot(const records::Status& status, const std::function<void()>& then) {
  std::lock_guard lock(mu_);
  // With runs 4 and 5 pending and only 5 listed, 5 takes its phase and 4 ends clean. An end
  // already known is kept, so an earlier error is not overwritten.
  for (auto& [id, e] : runs_) {
    auto listed = std::find_if(status.runs.begin(), status.runs.end(), [&](const auto& r) { return r.id == id; });
    if (listed != status.runs.end()) e.phase.send(listed->phase);
    else if (std::holds_alternative<RunPending>(e.end.get())) e.end.send(RunEndedClean{});
  }
  // The callback must not call the registry, because mu_ is not recursive. Coming last, it
  // publishes the status after the runs agree with it.
  then();
}

bool RunRegistry::has_live_run(const records::Status& status) const {
  std::lock_guard lock(mu_);
  for (const auto& run : status.runs) {
    if (run.ending) continue;
    auto it = runs_.find(run.id);
    // A listed run the registry has no entry for counts as live.
    if (it == runs_.end() || std::holds_alternative<RunPending>(it->second.end.get())) return true;
  }
  return false;
}

std::size_t RunRegistry::size() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

void apply_message(LinkWatches& watches, RunRegistry& runs, records::Message message) {
  using M = records::Message;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::Snapshot>) {
          records::Status status = static_cast<records::Status&&>(m);
          runs.apply_snapshot(status, [&] { watches.status.send(status); });
        } else if constexpr (std::is_same_v<T, M::Phase>) {
          runs.set_phase(m.run, std::move(m.phase));
        } else if constexpr (std::is_same_v<T, M::Ended>) {
          runs.set_end(m.run, m.error ? RunEnd{RunEndedWith{std::move(*m.error)}} : RunEnd{RunEndedClean{}});
        } else if constexpr (std::is_same_v<T, M::Traffic>) {
          // Read before the send replaces it, or the comparison below would find no change. The
          // starting value is 0, so a first message with 3 routes counts as a change.
          auto before = watches.traffic.get().routes;
          watches.traffic.send(TrafficCounters{m.tx, m.rx, m.routes, m.forwarded_port});
          // Set after the counters, so a reader that sees true finds this connection's values.
          watches.traffic_known.store(true);
          // The control-plane client reads this counter: its pooled
          // connections may follow the old routes.
          if (m.routes != before) control::advance_route_generation();
        } else if constexpr (std::is_same_v<T, M::Session>) {
          watches.session.send(std::move(m.token));
        } else if constexpr (std::is_same_v<T, M::Log>) {
          if (watches.log_sink) watches.log_sink(m.line);
        }
      },
      message.body);
}

std::pair<records::Phase, std::optional<records::DisconnectReason>> phase_from_wire(const records::WirePhase& wire) {
  using records::PhaseState;
  namespace ph = records::phase;
  switch (wire.state) {
    case PhaseState::Idle: return {ph::Idle{}, std::nullopt};
    case PhaseState::Enrolling: return {ph::Enrolling{}, std::nullopt};
    case PhaseState::Connecting: return {ph::Connecting{}, std::nullopt};
    case PhaseState::Connected:
      return {ph::Connected{wire.transport.value_or(records::TransportKind::Quic)}, std::nullopt};
    case PhaseState::Reconnecting:
      return {ph::Reconnecting{wire.text.value_or(std::string{})},
              wire.reason.value_or(records::DisconnectReason::Other)};
  }
  // Reached when the state holds a number outside the named cases.
  return {ph::Idle{}, std::nullopt};
}

}  // namespace qel::gui
