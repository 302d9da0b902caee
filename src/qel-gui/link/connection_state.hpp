#pragma once
// The App's connection fields in one value the App embeds: the connection
// it runs or follows, a hold set aside while a new attempt is made, the
// notices under the home card, the reconnection mark, the service state
// with its check and installation tasks, and the traffic history of the
// current connection. Everything here is read and written on the UI thread
// only; tasks see nothing of it but the card status, the stop handle and
// the service-link handle they were given.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "qel-records/status.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/async/watch.hpp"
#include "qel-gui/connection/texts.hpp"
#include "qel-gui/link/card.hpp"
#include "qel-gui/link/watches.hpp"

namespace qel::gui {

using Instant = core::Clock::SteadyTime;

// What one reachability check through the tunnel found.
struct CheckResult {
  bool reached = false;        // the control plane answered through the tunnel
  bool names_resolve = false;  // its host name resolved
};

inline constexpr std::uint8_t kNoTransport = 255;
inline constexpr std::uint8_t kNoPhaseCode = 255;

// The record of the one connection task the window runs or follows.
struct ActiveConnection {
  std::string node_id;  // empty for a link target or a hold
  Instant started_at{};
  std::optional<Instant> connected_at{};  // first frame seen connected
  // The tunnel watchdog's own instants.
  std::optional<Instant> unusable_since{};
  std::optional<Instant> last_check_at{};
  StopHandle stop;
  core::JoinHandle<void> task;
  // The card's sending side (shared with the task; the per-frame logic
  // raises its steering counters) and a receiver that has seen its value.
  CardStatus card;
  core::WatchReceiver<records::StatusSnapshot> status;
  std::optional<core::JoinHandle<void>> side_task{};
  // Watchdog fields, all empty or zero for a new record.
  std::optional<core::JoinHandle<CheckResult>> check_task{};
  std::uint8_t check_transport = kNoTransport;
  std::uint32_t failed_checks = 0;
  bool unusable = false;  // the tunnel was found not to pass traffic
  bool unusable_reported = false;
  bool names_given_back = false;
  bool node_exhausted = false;
  std::uint8_t last_phase_code = kNoPhaseCode;  // the last phase the per-frame logic acted on
  // Started exempt beside a held run that went away before the hand-over:
  // the kill switch's rules follow this tunnel once it is up.
  bool route_sync_owed = false;
  // An automatic reconnection's attempt carries the instant it was armed
  // at: failing to reach the service leaves it armed from then, so the
  // attempt is made again once the service is back.
  std::optional<Instant> reconnect_armed{};
};

// A hold follower set aside while a new connection is tried under it.
struct ParkedHold {
  ActiveConnection record;
  Worded notice;
  bool new_tunnel_up = false;
};

inline constexpr std::size_t kRateSamples = 60;

struct ConnectionFields {
  std::optional<ActiveConnection> connection;
  std::optional<ParkedHold> parked_hold;
  std::optional<Worded> hold_notice;             // after "Network cut off (kill switch)"
  // The message under the home card, in every language: it outlives the
  // frame it was set in, so a language change rewords it.
  std::optional<Worded> connection_notice;
  // The connection_notice posted because the service could not be used
  // (a connection met it missing); it goes once
  // the service answers again, unless another notice took its place.
  std::optional<Worded> service_notice;
  // The network held by the kill switch with no run behind the card: a hold
  // whose follower ended because the service went away (the window last
  // knew the network held), or a service that answers with its kill switch
  // engaged and no run. The text follows "Network cut off (kill switch)".
  std::optional<Worded> stray_hold;
  // The version of the link's status last read for stray_hold.
  std::optional<std::uint64_t> stray_status_seen;
  // The release of a stray hold the user asked for: until it ends, the
  // statuses it brings (its greeting's among them) still tell of the hold.
  std::optional<core::JoinHandle<void>> stray_release;
  bool offer_purchase = false;
  std::optional<Instant> reconnect_since;  // reconnect by itself from here, for 60 s

  // 255 while the service answers, else the ServiceCode of why not.
  std::uint8_t service_state = 255;
  std::optional<core::JoinHandle<std::string>> install_task;  // the service's version when installed
  std::optional<core::JoinHandle<std::uint8_t>> check_task;   // a service_state value
  std::optional<Instant> last_check_start;
  // The running check began before an installation: what it finds is older
  // than what the installation found.
  bool check_predates_install = false;

  // Bytes per second received and sent, oldest first, at most 60.
  std::deque<std::pair<float, float>> rate_samples;
  // The last sample, the reference of the next rate; a new connection
  // takes a fresh one.
  std::optional<Instant> last_sample_at;
  TrafficCounters sampled;
  // The counters when the connection began; none until the service's
  // counters are known on this link.
  std::optional<TrafficCounters> traffic_baseline;
};

}  // namespace qel::gui
