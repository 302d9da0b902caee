#pragma once
// A run's status as the rest of the service sees it: the phase of the
// connection and why the last path or session ended.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qel::client {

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

struct StatusSnapshot {
  Phase phase = phase::Idle{};
  std::optional<DisconnectReason> reason;
};

// A run's status publisher. Copies share one state, so the run and the
// service host see the same values.
class StatusTx {
 public:
  StatusTx() : state_(std::make_shared<State>()) {}

  StatusSnapshot current() const {
    std::lock_guard lock(state_->mutex);
    return state_->snapshot;
  }
  void set_phase(Phase p) {
    std::lock_guard lock(state_->mutex);
    state_->snapshot.phase = std::move(p);
  }
  void set_reason(std::optional<DisconnectReason> r) {
    std::lock_guard lock(state_->mutex);
    state_->snapshot.reason = r;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    StatusSnapshot snapshot;
  };
  std::shared_ptr<State> state_;
};

// A new publisher with empty initial values.
inline StatusTx watch_channel() { return StatusTx{}; }

}  // namespace qel::client
