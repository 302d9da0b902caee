/*
 * Drains the telemetry queue to the control plane: upload_events copies out a batch, posts it as
 * the JSON of events_body, and removes it by sequence number after success. It repeats until a
 * batch comes back short or empty. A failed post ends the run with its events still queued for a
 * later one.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-gui/account/telemetry_upload.hpp"

#include <nlohmann/json.hpp>

#include "qel-control/request.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui {

namespace asio = boost::asio;

std::string events_body(const ClientInfo& c, const std::vector<TelemetryEvent>& events) {
  nlohmann::json client{{"app_version", c.app_version}, {"device_model", c.device_model}, {"lang", c.lang},
                        {"os", c.os},                   {"platform", c.platform}};
  if (c.channel) client["channel"] = *c.channel;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : events)
    list.push_back({{"at", e.time}, {"props", nlohmann::json::parse(e.props.dump())}, {"type", e.name}});
  // Invalid UTF-8 in a client field or event name is written as the replacement character; the
  // default handler would throw.
  return nlohmann::json{{"client", std::move(client)}, {"events", std::move(list)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> upload_events(control::ControlPlane& control, Telemetry& telemetry) {
  for (;;) {
    auto batch = telemetry.batch(kTelemetryBatch);
    if (batch.empty()) co_return;
    auto sending = control::control_request_any(control, control::HttpMethod::Post, "/events",
                                                events_body(telemetry.client(), batch));
    auto sent = co_await std::move(sending);
    if (!sent) {
      observe::log_debug("qel_client::telemetry", {observe::Field{"error", sent.error().display()}},
                         "events not sent");
      co_return;
    }
    telemetry.remove_through(batch.back().seq);
    // A short batch means the queue was drained: 450 events go as 200, 200 and 50. With exactly
    // 400, the third turn finds an empty batch and stops.
    if (batch.size() < kTelemetryBatch) co_return;
  }
}

// Takes the pointers by value so the coroutine frame keeps both objects alive while upload_events
// works on references to them.
asio::awaitable<void> telemetry_send_task(std::shared_ptr<control::ControlPlane> control,
                                          std::shared_ptr<Telemetry> telemetry) {
  auto uploading = upload_events(*control, *telemetry);
  co_await std::move(uploading);
}

}  // namespace qel::gui
