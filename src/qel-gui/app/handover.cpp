/*
 * Lets one connection replace another while a held run keeps the network closed. The current run
 * sits in connection and an older, held one in parked_hold; a run is ended by storing its release
 * flag and cancelling its token, and a held run's slot is emptied in a later pass, once its task
 * has finished. The functions are short steps to be called again each frame: they look at both
 * slots, act if they can and return without waiting.
 */
#include "qel-gui/app/handover.hpp"

#include "qel-records/link.hpp"
#include "qel-core/text.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/connection/follow.hpp"
#include "qel-gui/connection/outcome.hpp"
#include "qel-gui/connection/start.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui::app {

// A cancelled run counts as down even while its last published phase is still Connected, so a run
// that is being ended cannot set off a hand-over.
bool connected_now(const std::optional<ActiveConnection>& record) {
  if (!record || record->stop.token.is_cancelled()) return false;
  return std::holds_alternative<records::phase::Connected>(record->status.get().phase);
}

namespace {

void end_connection(ActiveConnection& record, bool release) {
  // Written before the cancel: the task reads it once it sees the cancel.
  record.stop.release->store(release);
  record.stop.token.cancel();
}

}  // namespace

void signal_background_tasks(App& app) {
  // The flag is read here, so callers set reconnect_after_end before the call: true gives release
  // = false and the kill switch stays for the next connection.
  const bool release = !app.reconnect_after_end;
  if (auto& current = app.connection.connection) end_connection(*current, release);
  if (auto& held = app.connection.parked_hold) end_connection(held->record, release);
}

void start_next_connection(App& app, FrameHost& host) {
  // The debt marks a connection begun while another run was held; hand_over_held_connection pays
  // it with one RouteSync.
  const bool exempt = app.connection.parked_hold.has_value();
  start_connection(app.connection, host);
  if (exempt && app.connection.connection) app.connection.connection->route_sync_owed = true;
}

void hand_over_held_connection(App& app) {
  auto& fields = app.connection;
  if (!fields.parked_hold) {
    // The held run went away before the new tunnel came up: the rules still
    // have to follow this tunnel, once.
    if (connected_now(fields.connection) && fields.connection->route_sync_owed) {
      fields.connection->route_sync_owed = false;
      fields.connection->card.raise(records::SteerAction::RouteSync);
    }
    return;
  }
  auto& held = *fields.parked_hold;
  // new_tunnel_up tells the two kinds of cancel apart: the hand-over below sets it before
  // cancelling, signal_background_tasks does not.
  if (held.record.stop.token.is_cancelled() && !held.new_tunnel_up) {
    // Ended with everything else (a node change during the hand-over): gone
    // once its task is, whatever the current slot holds, so node moves and
    // reconnection are not blocked by it.
    if (held.record.task.is_finished()) fields.parked_hold.reset();
    return;
  }
  if (!fields.connection) {
    observe::log_warn(kGuiTarget, "the new tunnel did not come up; the kill switch keeps holding");
    fields.connection = std::move(held.record);
    fields.hold_notice = std::move(held.notice);
    // held refers into parked_hold, so both moves above have to come before this reset.
    fields.parked_hold.reset();
    return;
  }
  if (connected_now(fields.connection) && !held.new_tunnel_up) {
    observe::log_info(kGuiTarget, "the new tunnel is up; the hold ends and its rules follow the tunnel");
    held.new_tunnel_up = true;
    end_connection(held.record, false);
  }
  // Waiting for the task keeps the order: the held run is fully gone before the new one is asked
  // to sync its routes.
  if (held.new_tunnel_up && held.record.task.is_finished()) {
    fields.parked_hold.reset();
    if (fields.connection) {
      // This RouteSync settles the debt; left set, the flag would make the first branch raise a
      // second one in the next frame.
      fields.connection->route_sync_owed = false;
      fields.connection->card.raise(records::SteerAction::RouteSync);
    }
  }
}

void follow_when_idle(App& app, FrameHost& host) {
  auto& fields = app.connection;
  if (fields.connection || fields.parked_hold || app.quit_confirmed) return;
  auto status = host.service_link().connection_state_snapshot();
  if (!status) return;
  follow_running_connection(fields, host, status->runs);
  // With a hold notice the wish to reconnect is kept, because reconnect_as_before needs both the
  // followed run and the notice to connect under the kill switch.
  if (fields.connection && !fields.hold_notice) {
    fields.reconnect_since.reset();
    fields.connection_notice.reset();
    fields.offer_purchase = false;
  }
}

namespace {

bool could_connect(FrameHost& host) {
  if (!host.uses_accounts()) return records::Link::parse(std::string(trim_ascii(host.link_text()))).has_value();
  return connection_node(host).has_value() && host.control_plane()->session().has_value();
}

}  // namespace

void reconnect_as_before(App& app, FrameHost& host) {
  auto& fields = app.connection;
  if (!fields.reconnect_since) return;
  const auto waited = host.clock().now() - *fields.reconnect_since;
  // Whole seconds are compared: after 59.9 s the wait counts as 59 and an attempt is still
  // possible, at 60 it is dropped.
  if (std::chrono::duration_cast<std::chrono::seconds>(waited) >= kReconnectWindow) {
    observe::log_info(kGuiTarget, "the earlier connection was not made again by itself");
    fields.reconnect_since.reset();
    return;
  }
  if (!could_connect(host)) return;
  // Returning with reconnect_since still set means the next frame tries again, until the window
  // runs out.
  if (fields.service_state != no_service_problem || fields.parked_hold) return;
  // Copied before the resets below, so that the new run carries the original arming time and not
  // that of this attempt.
  const auto armed = *fields.reconnect_since;
  if (fields.hold_notice && fields.connection) {
    fields.reconnect_since.reset();
    observe::log_info(kGuiTarget, "connecting again, as before; the kill switch holds until the tunnel is up");
    reconnect_under_kill_switch(fields, host);
    // Started when the hold was set aside for it.
    if (fields.parked_hold && fields.connection) fields.connection->reconnect_armed = armed;
    return;
  }
  if (!fields.connection) {
    fields.reconnect_since.reset();
    observe::log_info(kGuiTarget, "connecting again, as before");
    start_next_connection(app, host);
    if (fields.connection) fields.connection->reconnect_armed = armed;
  }
}

}  // namespace qel::gui::app
