#pragma once
// Sends the queued usage events in batches of 200 to "/events"; a batch
// leaves the queue only once accepted, and only the events it carried.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-gui/connection/telemetry.hpp"

namespace qel::control {
class ControlPlane;
}

namespace qel::gui {

inline constexpr std::size_t kTelemetryBatch = 200;

// {"client": {...}, "events": [{"at", "props", "type"}, ...]}, keys sorted.
std::string events_body(const ClientInfo& client, const std::vector<TelemetryEvent>& events);

boost::asio::awaitable<void> upload_events(control::ControlPlane& control, Telemetry& telemetry);
boost::asio::awaitable<void> telemetry_send_task(std::shared_ptr<control::ControlPlane> control,
                                                 std::shared_ptr<Telemetry> telemetry);

}  // namespace qel::gui
