#pragma once
// What the window knows of the service without waiting on the socket: the
// latest traffic, status and session token, and each run's phase and end,
// kept current by the socket's reader and read from any thread at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "qel-records/message.hpp"
#include "qel-records/status.hpp"
#include "qel-core/async/watch.hpp"

namespace qel::gui {

struct TrafficCounters {
  std::uint64_t tx = 0;
  std::uint64_t rx = 0;
  std::uint64_t routes = 0;
  std::uint32_t forwarded_port = 0;
  friend bool operator==(const TrafficCounters&, const TrafficCounters&) = default;
};

// How a run ended, as far as the window knows.
struct RunPending {
  friend bool operator==(const RunPending&, const RunPending&) = default;
};
struct RunEndedClean {
  friend bool operator==(const RunEndedClean&, const RunEndedClean&) = default;
};
struct RunEndedWith {
  records::WireError error;
  friend bool operator==(const RunEndedWith&, const RunEndedWith&) = default;
};
using RunEnd = std::variant<RunPending, RunEndedClean, RunEndedWith>;

using LogSink = std::function<void(const std::string&)>;

struct LinkWatches {
  explicit LinkWatches(LogSink sink);
  core::WatchSender<TrafficCounters> traffic;
  // traffic came from the service the link is connected to now; the
  // counters are the service process's totals, so a value kept from before
  // a reconnection (or none yet) is no baseline for a new connection.
  std::atomic<bool> traffic_known{false};
  core::WatchSender<std::optional<records::Status>> status;
  core::WatchSender<std::optional<std::string>> session;
  LogSink log_sink;
};

struct RunReceivers {
  core::WatchReceiver<records::WirePhase> phase;
  core::WatchReceiver<RunEnd> end;
};

// The runs one connection to the service has heard of. At most
// kKeptEndedRuns ended runs stay; pending runs always stay.
class RunRegistry {
 public:
  static constexpr std::size_t kKeptEndedRuns = 16;

  RunReceivers subscribe(std::uint64_t run);
  void set_phase(std::uint64_t run, records::WirePhase phase);
  void set_end(std::uint64_t run, RunEnd end);
  // A status the service sent by itself: listed runs take its phase, runs
  // no longer listed end without error; `then` runs under the same lock.
  void apply_snapshot(const records::Status& status, const std::function<void()>& then);
  // True when some run listed in status, not ending, is not known as ended.
  bool has_live_run(const records::Status& status) const;
  std::size_t size() const;

 private:
  struct Entry {
    core::WatchSender<records::WirePhase> phase;
    core::WatchSender<RunEnd> end;
  };
  Entry& entry_locked(std::uint64_t run);
  void trim_locked();

  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> runs_;
};

// One message the service sent by itself; replies are not for it. A traffic
// message with a different number of routes raises the control-plane
// client's route generation, so its next request goes out on a new
// connection over the new routes.
void apply_message(LinkWatches& watches, RunRegistry& runs, records::Message message);

// The card's phase and reason for a run's wire phase.
std::pair<records::Phase, std::optional<records::DisconnectReason>> phase_from_wire(const records::WirePhase& wire);

}  // namespace qel::gui
