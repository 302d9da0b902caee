/*
 * Judges whether the tunnel really carries traffic, and reacts in steps from mild to drastic.
 * watch_tunnel notes the phase, starts reachability checks and turns repeated failures into a DNS
 * release, a change of transport or the mark node_exhausted. consider_node_move, run after it,
 * acts on that mark or on a long reconnection: it ends the run and leaves the restart to
 * reconnect_after_end, or gives up. The counters live in the connection's record, except
 * node_moves, which is in App and so outlasts a change of node.
 */
#include "qel-gui/app/watchdog.hpp"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel-core/fs.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/app/handover.hpp"
#include "qel-gui/connection/start.hpp"
#include "qel-gui/link/finished_task.hpp"
#include "qel-observe/log.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui::app {

using observe::Field;
using std::chrono::duration_cast;
using std::chrono::seconds;

namespace {

constexpr unsigned kNodeFileMode = 0644;
constexpr std::string_view kUnresponsive = "unresponsive";
constexpr std::string_view kNothingGetsThrough = "nothing_gets_through";

std::string pick(TextLanguage lang, const std::array<const char*, 3>& texts) { return texts[lang.column()]; }

std::uint64_t ms_since(Instant from, Instant now) {
  if (now < from) return 0;
  return static_cast<std::uint64_t>(duration_cast<std::chrono::milliseconds>(now - from).count());
}

bool whole_seconds_since(Instant from, Instant now, seconds at_least) {
  // Rounded down, so 9.9 s does not satisfy 10; a start that lies in the future never does.
  return now >= from && duration_cast<seconds>(now - from) >= at_least;
}

void log_info_with(std::string_view message, std::vector<Field> fields) {
  observe::emit(observe::Level::Info, kGuiTarget, message, std::span<const Field>(fields));
}

// What step A found in this frame, for step B.
struct Usability {
  bool usable = false;
  // Stays kNoTransport unless the tunnel is connected and not being ended.
  std::uint8_t transport = kNoTransport;
};

Usability track_usability(FrameHost& host, ActiveConnection& r, Instant now) {
  const auto phase = r.status.get().phase;
  const bool cancelled = r.stop.token.is_cancelled();
  const auto* up = std::get_if<records::phase::Connected>(&phase);
  Usability u;
  if (up && !cancelled) {
    u = {true, transport_code(up->transport)};
    r.unusable_since.reset();
  } else if (!r.unusable_since) {
    // Only the first unusable frame sets the time; consider_node_move measures the whole outage
    // from it.
    r.unusable_since = now;
  }
  // connected_at is set once per record, so a tunnel that drops and returns does not send a second
  // "ok" event.
  if (up && !cancelled && !r.connected_at) {
    r.connected_at = now;
    if (host.uses_accounts() && host.telemetry() && !r.node_id.empty())
      connect_event(*host.telemetry(), r.node_id, "ok", std::nullopt, ms_since(r.started_at, now),
                    std::string(ok_transport_name(u.transport)));
  }
  return u;
}

void abort_check(ActiveConnection& r) {
  if (r.check_task) r.check_task->abort();
  r.check_task.reset();
}

// check_transport remembers the transport a check was started for. Coming up or changing transport
// drops the old check, whose answer would be about another path, and starts a delayed one; going
// down only drops it.
void schedule_check(FrameHost& host, ActiveConnection& r, Usability u, Instant now) {
  if (!u.usable) {
    if (r.check_transport != kNoTransport) {
      r.check_transport = kNoTransport;
      abort_check(r);
    }
    return;
  }
  if (r.check_transport == kNoTransport || r.check_transport != u.transport) {
    r.check_transport = u.transport;
    abort_check(r);
    r.check_task = host.start_reach_check(true);
    return;
  }
  const auto spacing = r.node_exhausted ? kExhaustedRecheckSpacing : kRecheckSpacing;
  // Repeats happen only after a failure: a check that got through is not made again until the
  // transport changes or the tunnel comes back. A node marked exhausted uses its own spacing.
  if (r.unusable && !r.check_task && (!r.last_check_at || whole_seconds_since(*r.last_check_at, now, spacing)))
    r.check_task = host.start_reach_check(false);
}

void on_unreachable(FrameHost& host, ActiveConnection& r, Usability u, CheckResult result, Instant now) {
  r.unusable = true;
  const std::string name(watchdog_transport_name(u.transport));
  observe::log_warn(kGuiTarget, {Field{"transport", name}},
                    "the tunnel is up but the control plane cannot be reached through it");
  // Reported once per connection, however many checks fail.
  if (!r.unusable_reported) {
    r.unusable_reported = true;
    if (auto* t = host.telemetry())
      connect_event(*t, r.node_id, "unusable", "control plane unreachable through the tunnel",
                    ms_since(r.started_at, now), name);
  }
  // Failures in a row since the last success or remedy. Over UDP with automatic transport and
  // working names, the first only logs, while the second raises OtherTransport and sets the count
  // back to 0.
  const auto n = ++r.failed_checks;
  std::vector<Field> checks;
  if (n >= 2) checks.push_back(Field{"checks", std::to_string(n)});
  // A single failure changes nothing. Once the name servers were given back this branch is closed,
  // and the next failure goes straight to the transport steps.
  if (n < 2 && !r.names_given_back) {
    log_info_with("nothing got through; checking once more before changing anything",
                  {Field{"names", result.names_resolve ? "true" : "false"}});
  } else if (!result.names_resolve && !r.names_given_back) {
    observe::log_info(kGuiTarget, "names do not resolve; giving the system its own name servers back");
    r.names_given_back = true;
    // The count starts anew, so the remedy gets two more failures before the next step is taken.
    r.failed_checks = 0;
    r.card.raise(records::SteerAction::ReleaseDns);
  } else if (u.usable && u.transport == 0 && host.settings().transport == records::Transport::Auto) {
    log_info_with("nothing gets through over UDP; asking the tunnel to move to TCP", checks);
    if (n >= 2) {
      r.failed_checks = 0;
      r.card.raise(records::SteerAction::OtherTransport);
    }
  } else {
    const bool exhausts = n >= 2 && !r.node_exhausted;
    log_info_with("nothing gets through on any transport of this node; moving to another",
                  exhausts ? checks : std::vector<Field>{});
    // consider_node_move picks this up; nothing is raised on the card here.
    if (exhausts) r.node_exhausted = true;
  }
}

void take_check_result(App& app, FrameHost& host, ActiveConnection& r, Usability u, Instant now) {
  if (!r.check_task || !r.check_task->is_finished()) return;
  auto handle = std::move(*r.check_task);
  r.check_task.reset();
  auto out = collect_finished(handle);
  // A check that could not be made is never acted on.
  const CheckResult result = out ? *out : CheckResult{true, true};
  r.last_check_at = now;
  if (result.reached) {
    if (r.unusable) observe::log_info(kGuiTarget, "traffic gets through the tunnel again");
    r.unusable = false;
    r.failed_checks = 0;
    // Traffic got through, so the limit on moves counts only moves without a success in between.
    app.node_moves = 0;
  } else {
    on_unreachable(host, r, u, result, now);
  }
  host.start_event_upload();
}

void record_switch(FrameHost& host, const std::string& from, std::optional<std::string> to, std::string_view reason) {
  auto* t = host.telemetry();
  if (!t) return;
  nlohmann::ordered_json props;
  props["from"] = from;
  // A null "to" records that the connection was given up.
  props["to"] = to ? nlohmann::ordered_json(*to) : nlohmann::ordered_json(nullptr);
  props["reason"] = reason;
  t->record("node_switch", std::move(props));
}

void give_up(App& app, FrameHost& host, const std::string& node_id, std::string_view reason) {
  observe::log_warn(kGuiTarget,
                    {Field{"node", node_id}, Field{"reason", std::string(reason)},
                     Field{"moves", std::to_string(app.node_moves)}},
                    "no node to move to; giving the connection up");
  record_switch(host, node_id, std::nullopt, reason);
  app.connection.connection_notice = Worded::of(give_up_text);
  app.node_moves = 0;
  // Must be false before the signal below, which then ends the run with the kill switch released
  // and no successor.
  app.reconnect_after_end = false;
  signal_background_tasks(app);
}

// The node to move to from node_id, or none; a chosen node is replaced by
// the cheapest other node and stays a choice.
std::optional<records::Node> next_node(FrameHost& host, const std::string& node_id, Instant now) {
  const auto nodes = host.nodes();
  const auto chosen = host.chosen_node_id();
  const bool chosen_usable = chosen && std::any_of(nodes.begin(), nodes.end(), [&](const records::Node& n) {
                               return n.id == *chosen && n.allowed;
                             });
  // With no choice, or one that is gone or no longer allowed, the automatic pick decides and
  // nothing is written.
  if (!chosen_usable) return host.pick_node();
  const auto aside = host.set_aside();
  const auto* best = cheapest_node(nodes, host.latencies(),
                                   [&](const records::Node& n) { return node_switch_filter(node_id, aside, now, n); });
  if (!best) return std::nullopt;
  // A failed write costs only the choice across restarts.
  (void)core::write_file_atomically(host.state_folder() / kNodeChoiceFile, std::string_view(best->id), kNodeFileMode);
  host.set_chosen_node(best->id);
  return *best;
}

}  // namespace

// The name functions below switch on this number, so the enumerators' values have to agree with
// their cases.
std::uint8_t transport_code(records::TransportKind kind) { return static_cast<std::uint8_t>(kind); }

std::string_view watchdog_transport_name(std::uint8_t code) {
  switch (code) {
    case 0: return "quic";
    case 1: return "tls_tcp";
    case 2: return "split_http";
    case 3: return "native_udp";
    default: return "";
  }
}

// Differs from watchdog_transport_name on purpose of its callers: the "ok" event gets "tcp" for 1,
// and an empty name for 2 and 3.
std::string_view ok_transport_name(std::uint8_t code) {
  switch (code) {
    case 0: return "quic";
    case 1: return "tcp";
    default: return "";
  }
}

std::string switch_notice_text(TextLanguage lang, std::string_view reason, const std::string& node_name) {
  auto text = reason == kUnresponsive
                  ? pick(lang, {"The node did not answer; moved to {}", "节点无响应,已切换到 {}",
                                "節點無回應,已切換到 {}"})
                  : pick(lang, {"Nothing got through on that node; moved to {}",
                                "当前线路网络不通,已自动切换到 {}", "目前線路網路不通,已自動切換到 {}"});
  // Each text has to contain "{}": without it find gives npos and replace throws.
  const auto at = text.find("{}");
  return text.replace(at, 2, node_name);
}

std::string give_up_text(TextLanguage lang) {
  return pick(lang,
              {"No line could carry traffic from this network, so the connection was ended and the network handed "
               "back. Check this computer's network, or try again later.",
               "当前网络下所有线路都无法连通,已断开连接并恢复网络。请检查本机网络,或稍后再试。",
               "目前網路下所有線路都無法連通,已中斷連線並恢復網路。請檢查本機網路,或稍後再試。"});
}

void watch_tunnel(App& app, FrameHost& host) {
  auto& slot = app.connection.connection;
  if (!slot) return;
  auto& r = *slot;
  const auto now = host.clock().now();
  // Every connection keeps its first-connected mark (a link's too: the
  // reconnection after a service restart reads it); only named nodes are
  // checked, reported and moved.
  const auto u = track_usability(host, r, now);
  if (r.node_id.empty() || !host.uses_accounts()) return;
  // Scheduling comes first, so a finished check of a transport just left is dropped before its
  // result could be read.
  schedule_check(host, r, u, now);
  take_check_result(app, host, r, u, now);
}

void consider_node_move(App& app, FrameHost& host) {
  auto& slot = app.connection.connection;
  // While a run is still held no move starts, since the hand-over has to end first.
  if (!slot || slot->node_id.empty() || slot->stop.token.is_cancelled() || app.connection.parked_hold) return;
  auto& r = *slot;
  const auto now = host.clock().now();
  std::string_view reason;
  if (r.node_exhausted) {
    reason = kNothingGetsThrough;
  } else if (r.unusable_since && whole_seconds_since(*r.unusable_since, now, kUnresponsiveAfter) &&
             std::holds_alternative<records::phase::Reconnecting>(r.status.get().phase)) {
    reason = kUnresponsive;
  } else {
    return;
  }
  if (!host.uses_accounts()) return;
  const std::string node_id = r.node_id;
  // Done before the choice below, so that the automatic pick already skips this node.
  host.set_node_aside(node_id);
  if (app.node_moves >= kMaxNodeMoves) return give_up(app, host, node_id, reason);
  auto next = next_node(host, node_id, now);
  // Getting the same node back is no move and is treated like finding none.
  if (!next || next->id == node_id) return give_up(app, host, node_id, reason);

  ++app.node_moves;
  observe::log_warn(kGuiTarget, {Field{"from", node_id}, Field{"to", next->id}, Field{"reason", std::string(reason)}},
                    "moving to another node");
  record_switch(host, node_id, next->id, reason);
  // The node's name in each language as well, not only the language of now.
  app.notice = App::Notice{Worded::of([&](TextLanguage lang) {
                             return switch_notice_text(lang, reason, host.node_display_name(*next, lang));
                           }),
                           now};
  // Set before the signal so that the kill switch stays closed; run_frame_logic starts the new
  // connection in a later frame, when the slot is empty.
  app.reconnect_after_end = true;
  signal_background_tasks(app);
}

}  // namespace qel::gui::app
