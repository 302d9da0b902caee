/*
 * Turns what the service reports into the window's connection fields. follow_running_connection
 * takes at most one tunnel and one hold run from the list, and spawn_follow_connection starts a
 * task for each and returns the record that carries its card and stop handle. track_stray_hold
 * reads the link's status instead and covers a hold no run accounts for; it judges by the
 * connection and hold notice set before it, so it has to come later in the frame.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/connection/follow.hpp"

#include <algorithm>

#include "qel-gui/connection/start.hpp"
#include "qel-gui/connection/texts.hpp"
#include "qel-gui/link/connection_tasks.hpp"
#include "qel-gui/link/control_session.hpp"
#include "qel-records/debug_text.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui {

using observe::Field;

namespace {

std::string cause_text(const std::optional<records::HoldCause>& cause) {
  return cause ? records::render_text(*cause) : std::string("none");
}

bool is_restored(const records::RunInfo& run) {
  return run.hold && std::holds_alternative<records::HoldCause::Restored>(run.hold->body);
}

}  // namespace

ActiveConnection spawn_follow_connection(ConnectionFields& fields, ConnectionHost& host, const records::RunInfo& run) {
  CardStatus card;
  auto [phase, reason] = phase_from_wire(run.phase);
  // Read before phase is moved into the card on the next line.
  const bool connected = std::holds_alternative<records::phase::Connected>(phase);
  card.set_phase(std::move(phase), reason);
  auto stop = new_stop_handle();
  TaskContext ctx{host.service_link(), card, stop, session_of(host.control_plane())};
  auto task = core::spawn(host.executor(), follow_connection_task(std::move(ctx), run.id));
  reset_traffic_history(fields, host.service_link());
  auto record = new_connection_record(host.clock(), run.node_id, std::move(stop), std::move(task), std::move(card));
  // Marks the run as a working connection from the moment it is followed; without it
  // poll_connection_task would report a later end as a failed attempt.
  if (connected) record.connected_at = record.started_at;
  return record;
}

void follow_running_connection(ConnectionFields& fields, ConnectionHost& host,
                               const std::vector<records::RunInfo>& runs) {
  // Yields the first run of the kind, or runs.end(); further runs of the same kind are ignored.
  auto of_kind = [&](records::RunKind kind) {
    return std::find_if(runs.begin(), runs.end(), [&](const records::RunInfo& r) { return r.kind == kind; });
  };
  auto tunnel = of_kind(records::RunKind::Tunnel);
  auto hold = of_kind(records::RunKind::Hold);

  if (tunnel == runs.end() && hold == runs.end()) return;
  if (tunnel == runs.end()) {
    observe::log_warn(kGuiTarget, {Field{"run", std::to_string(hold->id)}, Field{"cause", cause_text(hold->hold)}},
                      "the kill switch holds the network");
    fields.hold_notice = hold_cause_words(hold->hold);
    // Assignment alone would spawn the new task while the old record still lived; the reset ends
    // the old one first.
    fields.connection.reset();
    fields.connection = spawn_follow_connection(fields, host, *hold);
    // A restored hold also arms a reconnection from now; a hold with another cause is only shown.
    if (is_restored(*hold)) fields.reconnect_since = host.clock().now();
    return;
  }
  observe::log_info(kGuiTarget, {Field{"run", std::to_string(tunnel->id)}, Field{"node", tunnel->node_id}},
                    "the service runs a connection already; following it");
  fields.connection.reset();
  fields.connection = spawn_follow_connection(fields, host, *tunnel);
  // The hold's words travel with the parked record, not in hold_notice. While it is parked,
  // on_error neither asks for a second hold nor releases the kill switch.
  if (hold != runs.end()) {
    auto notice = hold_cause_words(hold->hold);
    auto record = spawn_follow_connection(fields, host, *hold);
    fields.parked_hold.reset();
    fields.parked_hold = ParkedHold{std::move(record), std::move(notice), false};
  }
}

void track_stray_hold(ConnectionFields& fields, ConnectionHost& host) {
  // A connection still being made, with no notice and no connected_at, leaves stray_hold alone.
  if (fields.connection && (fields.hold_notice || fields.connection->connected_at)) fields.stray_hold.reset();
  // A release under way: what the status says once it has ended holds.
  if (fields.stray_release) {
    // stray_status_seen is not advanced here, so the latest status still counts as new once the
    // release has ended.
    if (!fields.stray_release->is_finished()) return;
    fields.stray_release.reset();
  }
  auto& link = host.service_link();
  if (link.watches()->status.version() == fields.stray_status_seen) return;  // nothing new
  auto live = link.live_status();
  if (!live || live->version == fields.stray_status_seen) return;
  // Marked before the run is looked at, so each version is judged once; without a live status it
  // stays unmarked and is tried again next frame.
  fields.stray_status_seen = live->version;
  if (live->live_run) return;  // followed as a connection of its own
  if (live->status.kill_switch_engaged) {
    if (!fields.stray_hold) observe::log_warn(kGuiTarget, "the kill switch holds the network with no run; the window offers its release");
    fields.stray_hold = held_without_run_words();
  } else {
    fields.stray_hold.reset();
  }
}

}  // namespace qel::gui
