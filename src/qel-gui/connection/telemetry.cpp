/*
 * Describes this client and queues usage events until an upload has taken them. record numbers
 * each event and appends it; an upload reads the oldest with batch and then passes the last number
 * it sent to remove_through. Reading removes nothing, so events stay queued until that call. mu_
 * guards the queue, while the on/off switch is an atomic.
 */
#include "qel-gui/connection/telemetry.hpp"

#include <sys/utsname.h>

#include <fmt/format.h>

#include "qel-gui/link/ipc_client.hpp"

namespace qel::gui {

ClientInfo client_info(std::string lang, std::optional<std::string> channel) {
  utsname u{};
  std::string os = "Linux";
  std::string machine = "x86_64";
  // If uname fails, the presets above stay.
  if (::uname(&u) == 0) {
    os = fmt::format("{} {}", u.sysname, u.release);
    machine = u.machine;
  }
  return ClientInfo{std::string(kPlatform),        std::move(os), fmt::format("{} {}", kPlatform, machine),
                    std::string(kDesktopVersion), std::move(lang), std::move(channel)};
}

Telemetry::Telemetry(ClientInfo client, core::Clock& clock) : client_(std::move(client)), clock_(&clock) {}

void Telemetry::record(std::string name, nlohmann::ordered_json props) {
  if (!enabled_.load()) return;
  auto since = std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
  // Numbers are given out under the lock, so queue order and number order agree, as remove_through
  // needs. A full queue loses its oldest event.
  std::lock_guard lock(mu_);
  while (queue_.size() >= kTelemetryLimit) queue_.pop_front();
  queue_.push_back(TelemetryEvent{std::move(name), std::move(props), since > 0 ? static_cast<std::uint64_t>(since) : 0,
                                  next_seq_++});
}

void Telemetry::set_enabled(bool on) {
  enabled_.store(on);
  if (!on) {
    std::lock_guard lock(mu_);
    queue_.clear();
  }
}

std::vector<TelemetryEvent> Telemetry::events() const {
  std::lock_guard lock(mu_);
  return {queue_.begin(), queue_.end()};
}

std::vector<TelemetryEvent> Telemetry::batch(std::size_t n) const {
  std::lock_guard lock(mu_);
  const std::size_t take = std::min(n, queue_.size());
  return {queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take)};
}

void Telemetry::remove_through(std::uint64_t last_seq) {
  // Numbers, not a count: if 1 to 50 were sent and the cap has since dropped 1 to 10, this removes
  // 11 to 50 and leaves 51.
  std::lock_guard lock(mu_);
  while (!queue_.empty() && queue_.front().seq <= last_seq) queue_.pop_front();
}

void connect_event(Telemetry& t, std::string node_id, std::string outcome, std::optional<std::string> error,
                   std::uint64_t ms, std::string transport) {
  nlohmann::ordered_json props;
  props["node_id"] = std::move(node_id);
  props["outcome"] = std::move(outcome);
  // The key is present even without an error, as null.
  props["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  props["ms"] = ms;
  props["transport"] = std::move(transport);
  t.record("connect", std::move(props));
}

}  // namespace qel::gui
