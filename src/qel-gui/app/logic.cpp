/*
 * Runs one frame of the window's logic in a fixed order and returns how soon the next is wanted.
 * Finished work and running connections are taken in first, then the screens' requests, then the
 * watchdog, hand-over and reconnection act on the result. State passes between the steps through
 * App and its connection fields.
 */
#include "qel-gui/app/logic.hpp"

#include "qel-gui/app/app.hpp"
#include "qel-gui/app/handover.hpp"
#include "qel-gui/app/watchdog.hpp"
#include "qel-gui/connection/follow.hpp"
#include "qel-gui/connection/outcome.hpp"
#include "qel-gui/connection/service_check.hpp"

namespace qel::gui::app {

namespace {

constexpr Repaint kIdleRepaint{500};
constexpr Repaint kLowGraphicsIdleRepaint{3000};

void track_connected_since(App& app, FrameHost& host) {
  if (!connected_now(app.connection.connection)) {
    app.connected_since.reset();
  } else if (!app.connected_since) {
    // Set only when empty, so the time stays that of the first connected frame until the tunnel
    // drops.
    app.connected_since = host.clock().now();
  }
}

void take_requests(App& app, FrameHost& host) {
  // The slot is tested first, so a request is not even taken from the host while a connection
  // exists.
  if (!app.connection.connection && host.take_connect_request()) {
    app.node_moves = 0;
    start_next_connection(app, host);
  }
  if (host.take_open_plans_request()) {
    host.start_plans_load();
    app.settings_open = true;
    app.shown_settings_page = SettingsPage::Plans;
  }
}

}  // namespace

Repaint run_frame_logic(App& app, FrameHost& host) {
  auto& fields = app.connection;
  const bool accounts = host.uses_accounts();
  poll_connection_task(fields, host);
  follow_when_idle(app, host);
  track_stray_hold(fields, host);
  if (accounts) {
    host.poll_account_events(fields.connection.has_value());
    start_waiting_update(app, host);
  }
  // A reconnection waiting for the service keeps the short wake-up, so that
  // the service check that finds it back is not a frame late.
  const bool waiting = fields.connection || fields.reconnect_since;
  Repaint repaint = !waiting && app.low_graphics ? kLowGraphicsIdleRepaint : kIdleRepaint;
  track_connected_since(app, host);
  if (accounts && host.take_node_change_request()) {
    app.reconnect_after_end = true;
    signal_background_tasks(app);
  }
  // The old run must have left the slot; until then the flag waits, over several frames if need
  // be.
  if (app.reconnect_after_end && !fields.connection) {
    app.reconnect_after_end = false;
    start_next_connection(app, host);
  }
  if (accounts) take_requests(app, host);
  // Comes before consider_node_move, so a node found exhausted here is left in the same frame.
  watch_tunnel(app, host);
  hand_over_held_connection(app);
  consider_node_move(app, host);
  poll_service_check(fields, host);
  reconnect_as_before(app, host);
  collect_other_vpns(app, host);
  if (auto r = collect_diagnostics(app, host)) repaint = std::min(repaint, *r);
  if (fields.connection) sample_traffic(app, host);
  return repaint;
}

}  // namespace qel::gui::app
