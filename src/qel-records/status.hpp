#pragma once
// A run's status as the rest of the service sees it: the phase of the
// connection and why the last path or session ended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel-core/async/watch.hpp"

namespace qel::records {

enum class DisconnectReason : std::uint8_t {
  ProbesUnanswered = 0,
  HeavyLoss = 1,
  TransportChangeRequested = 2,
  NetworkChanged = 3,
  ServerClosed = 4,
  ConnectionLost = 5,
  ConnectFailed = 6,
  Superseded = 7,
  KillSwitch = 8,
  Other = 9,
};

enum class TransportKind : std::uint8_t { Quic, TlsTcp, SplitHttp, NativeUdp };

namespace phase {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Enrolling {
  friend bool operator==(const Enrolling&, const Enrolling&) = default;
};
struct Connecting {
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Connected {
  TransportKind transport;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Reconnecting {
  std::string text;
  friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
}  // namespace phase

using Phase = std::variant<phase::Idle, phase::Enrolling, phase::Connecting, phase::Connected, phase::Reconnecting>;
// The state value of a run as the connection manager names it.
using RunState = Phase;

// "health probes unanswered", ... "path ended": the display text of a reason.
std::string_view disconnect_reason_text(DisconnectReason r);
// The Reconnecting text for a reason and its detail: the reason's text
// alone when the detail is empty or equal to it, else "text: detail".
std::string reconnecting_text(DisconnectReason r, std::string_view detail);

struct StatusSnapshot {
  Phase phase = phase::Idle{};
  std::optional<DisconnectReason> reason;
};

// A run's status publisher over a watch channel: the run sends, the
// service host reads the current value or subscribes to follow changes.
// Copies share one channel.
class StatusTx {
 public:
  StatusTx()
      : tx_(core::make_watch(StatusSnapshot{}).first), network_(core::make_watch(std::uint64_t{0}).first) {}

  StatusSnapshot current() const { return tx_.get(); }
  void set_phase(Phase p) {
    tx_.modify([&](StatusSnapshot& s) { s.phase = std::move(p); });
  }
  void set_reason(std::optional<DisconnectReason> r) {
    tx_.modify([&](StatusSnapshot& s) { s.reason = r; });
  }
  // Reconnecting for this reason, in one write, so a reader never sees the
  // new reason beside the old state.
  void set_phase(DisconnectReason r, std::string_view detail) {
    auto text = reconnecting_text(r, detail);
    tx_.modify([&](StatusSnapshot& s) {
      s.reason = r;
      s.phase = phase::Reconnecting{std::move(text)};
    });
  }
  // Publishes a state; any state but Reconnecting clears the reason.
  void set_detail(RunState state) {
    tx_.modify([&](StatusSnapshot& s) {
      if (!std::holds_alternative<phase::Reconnecting>(state)) s.reason.reset();
      s.phase = std::move(state);
    });
  }
  core::WatchReceiver<StatusSnapshot> subscribe() const { return tx_.subscribe(); }

  // The network-change notifier: a counter raised whenever the host's
  // route to the node moved; the session probes a fresh path on each rise.
  void raise_network_change() {
    network_.modify([](std::uint64_t& n) { ++n; });
  }
  core::WatchSender<std::uint64_t> network_change() const { return network_; }
  core::WatchReceiver<std::uint64_t> subscribe_network_change() const { return network_.subscribe(); }

 private:
  core::WatchSender<StatusSnapshot> tx_;
  core::WatchSender<std::uint64_t> network_;
};

// A new publisher with empty initial values.
inline StatusTx watch_channel() { return StatusTx{}; }

}  // namespace qel::records
