#pragma once
// Usage events waiting for upload: one bounded queue, cheap to record into,
// empty and silent while the user has switched usage statistics off.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel-core/async/clock.hpp"

namespace qel::gui {

// The platform name this build reports to the control plane.
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::size_t kTelemetryLimit = 500;

struct ClientInfo {
  std::string platform;
  std::string os;
  std::string device_model;
  std::string app_version;
  std::string lang;
  std::optional<std::string> channel;
};

// The descriptor sent with every upload, from uname(2).
ClientInfo client_info(std::string lang, std::optional<std::string> channel);

struct TelemetryEvent {
  std::string name;
  nlohmann::ordered_json props;
  std::uint64_t time = 0;  // whole seconds since 1970, 0 before it
  std::uint64_t seq = 0;   // order of recording, never reused in a run
};

class Telemetry {
 public:
  explicit Telemetry(ClientInfo client, core::Clock& clock = core::system_clock());

  const ClientInfo& client() const { return client_; }
  void record(std::string name, nlohmann::ordered_json props);
  // Off also drops what is queued; on again starts empty.
  void set_enabled(bool on);
  bool enabled() const { return enabled_.load(); }
  std::vector<TelemetryEvent> events() const;
  // The oldest n events, for an upload.
  std::vector<TelemetryEvent> batch(std::size_t n) const;
  // Drops the events an upload sent: those numbered up to last_seq that are
  // still queued (the cap or a switch-off may have dropped some already).
  void remove_through(std::uint64_t last_seq);

 private:
  ClientInfo client_;
  core::Clock* clock_;
  std::atomic<bool> enabled_{true};
  mutable std::mutex mu_;
  std::deque<TelemetryEvent> queue_;
  std::uint64_t next_seq_ = 1;
};

void connect_event(Telemetry& t, std::string node_id, std::string outcome, std::optional<std::string> error,
                   std::uint64_t ms, std::string transport);

}  // namespace qel::gui
