#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/connection/outcome.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "qel-records/run_errors.hpp"
#include "qel-gui/connection/start.hpp"
#include "qel-gui/link/connection_tasks.hpp"
#include "qel-gui/link/errors.hpp"
#include "qel-gui/link/finished_task.hpp"
#include "qel-gui/link/requests.hpp"
#include "qel-observe/log.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui {

using observe::Field;

namespace {

std::uint64_t whole_since(Instant from, Instant now, auto unit) {
  if (now < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<decltype(unit)>(now - from).count());
}

void record_attempt(ConnectionHost& host, const ActiveConnection& record, const std::optional<std::string>& error,
                    const TrafficCounters& traffic) {
  auto* telemetry = host.telemetry();
  if (record.node_id.empty() || !host.uses_accounts() || !telemetry) return;
  const auto now = host.clock().now();
  const auto error_value = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  if (record.connected_at) {
    nlohmann::ordered_json props;
    props["node_id"] = record.node_id;
    props["reason"] = error ? "error" : "user";
    props["error"] = error_value;
    props["seconds"] = whole_since(*record.connected_at, now, std::chrono::seconds{});
    props["rx"] = traffic.rx;
    props["tx"] = traffic.tx;
    props["unusable"] = record.unusable;
    telemetry->record("disconnect", std::move(props));
  } else {
    connect_event(*telemetry, record.node_id, "failed", error, whole_since(record.started_at, now, std::chrono::milliseconds{}),
                  "");
  }
  host.start_event_upload();
}

bool asks_for_upgrade(const records::ControlError* ce) {
  const auto* refused = ce ? std::get_if<records::ControlError::Refused>(&ce->value) : nullptr;
  return refused && (refused->status == 426 || refused->code == "upgrade_required");
}

bool needs_plan(const Error& e) {
  if (const auto* ce = e.find<records::ControlError>()) {
    const auto* refused = std::get_if<records::ControlError::Refused>(&ce->value);
    return refused && refused->code == "no_plan";
  }
  const auto* end = e.find<records::SessionEnd>();
  return end && *end == records::SessionEnd::PlanEnded;
}

// A working connection broke under the kill switch: keep the network held
// by a hold run whose cause is the failure, followed in place of it.
void hold_network(ConnectionFields& fields, ConnectionHost& host, const Error& e) {
  fields.hold_notice = connection_error_words(e);
  auto stop = new_stop_handle();
  CardStatus card;
  records::Request hold{records::Request::Hold{records::WireError::from_error(e)}};
  TaskContext ctx{host.service_link(), card, stop, nullptr};
  auto task = core::spawn(host.executor(), send_prepared_request(std::move(ctx), std::move(hold)));
  fields.connection = new_connection_record(host.clock(), "", std::move(stop), std::move(task), std::move(card));
}

void on_error(ConnectionFields& fields, ConnectionHost& host, const ActiveConnection& record, const Error& e) {
  observe::log_warn(kGuiTarget, {Field{"error", e.display()}}, "the connection ended");
  auto message = connection_error_words(e);
  const auto* ce = e.find<records::ControlError>();
  const bool session_end = e.find<records::SessionEnd>() != nullptr;
  if (asks_for_upgrade(ce) && host.uses_accounts()) host.on_version_refused();
  fields.offer_purchase = needs_plan(e);

  const bool stopped = record.stop.token.is_cancelled();
  const auto* se = find_service_error(e);
  if (se) {
    switch (se->code) {
      case ServiceCode::Unavailable:
      case ServiceCode::Mismatch:
      case ServiceCode::Denied: fields.service_state = static_cast<std::uint8_t>(se->code); break;
      case ServiceCode::Lost:
        // The service went away under a working connection, as a restart
        // takes it away: connect again at once, which waits a moment for
        // it. Whether it is missing is for that attempt to find, not for a
        // banner now.
        if (!stopped && record.connected_at) fields.reconnect_since = host.clock().now();
        break;
      case ServiceCode::Busy:
      case ServiceCode::Invalid: break;
    }
    // An automatic reconnection that did not reach the service stays armed
    // from its first instant: it is made again once a check finds the
    // service, until its time is up.
    const bool unreached = se->code == ServiceCode::Unavailable || se->code == ServiceCode::Lost;
    if (unreached && record.reconnect_armed && !stopped && !fields.reconnect_since)
      fields.reconnect_since = record.reconnect_armed;
  }
  const bool kill_switch = host.settings().kill_switch;
  if (!ce && !session_end && kill_switch && !fields.hold_notice && !fields.parked_hold && record.connected_at &&
      !stopped) {
    hold_network(fields, host, e);
  }
  const bool busy = se && se->code == ServiceCode::Busy;
  if (!busy && !kill_switch && !fields.hold_notice && !fields.parked_hold) spawn_release_kill_switch(host);
  const bool about_service = se && se->code != ServiceCode::Busy && se->code != ServiceCode::Invalid;
  fields.service_notice = about_service ? std::optional(message) : std::nullopt;
  fields.connection_notice = std::move(message);
}

// The hold follower ended: its notice goes with it. When the service went
// away (or could not be asked) the kill switch's table is most likely still
// in place, as a stop leaves it for the restart: the card keeps saying that
// the network is held until the service answers.
void after_hold_follower(ConnectionFields& fields, const Result<void>& result) {
  auto notice = std::exchange(fields.hold_notice, std::nullopt);
  if (!result && find_service_error(result.error())) fields.stray_hold = std::move(notice);
}

}  // namespace

void poll_connection_task(ConnectionFields& fields, ConnectionHost& host) {
  if (!fields.connection || !fields.connection->task.is_finished()) return;
  // The hold notice belongs to the record it is shown with.
  const bool hold_follower = fields.hold_notice.has_value();
  auto record = std::move(*fields.connection);
  fields.connection.reset();
  if (record.side_task) record.side_task->abort();
  const auto traffic = host.service_link().watches()->traffic.get();
  auto result = collect_finished(record.task);

  std::optional<std::string> error_text;
  if (!result) error_text = result.error().display();
  record_attempt(host, record, error_text, traffic);

  if (!result && ended_abnormally(result.error())) {
    observe::log_error(kGuiTarget, {Field{"error", result.error().display()}}, "the connection task failed");
    fields.connection_notice = Worded::of(generic_failure_text);
  } else if (!result) {
    on_error(fields, host, record, result.error());
  }
  if (hold_follower) after_hold_follower(fields, result);
  if (host.uses_accounts()) host.start_account_load();
}

void reconnect_under_kill_switch(ConnectionFields& fields, ConnectionHost& host) {
  auto record = std::move(fields.connection);
  auto notice = std::move(fields.hold_notice);
  fields.connection.reset();
  fields.hold_notice.reset();
  if (!record || !notice) return;
  observe::log_info(kGuiTarget, "connecting again while the kill switch holds the network");
  fields.parked_hold.reset();
  fields.parked_hold = ParkedHold{std::move(*record), std::move(*notice), false};
  start_connection(fields, host);
  if (!fields.connection) {
    fields.connection = std::move(fields.parked_hold->record);
    fields.hold_notice = std::move(fields.parked_hold->notice);
    fields.parked_hold.reset();
  }
}

void spawn_release_kill_switch(ConnectionHost& host) {
  (void)core::spawn(host.executor(), release_kill_switch_task(host.service_link()));
}

void release_stray_hold(ConnectionFields& fields, ConnectionHost& host) {
  observe::log_info(kGuiTarget, "letting go of the kill switch's hold");
  fields.stray_hold.reset();
  fields.stray_release = core::spawn(host.executor(), release_kill_switch_task(host.service_link()));
}

}  // namespace qel::gui
