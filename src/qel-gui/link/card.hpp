#pragma once
// What a connection task shares with the window: the home card's status
// with its four steering counters, the stop handle, and the session holder
// the run keeps in step with the service.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qel-records/request.hpp"
#include "qel-records/status.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/watch.hpp"

namespace qel::gui {

struct CardStatus {
  records::StatusTx status;
  // One counter per steering action, in the action's order.
  std::array<core::WatchSender<std::uint64_t>, 4> steer{
      core::make_watch(std::uint64_t{0}).first, core::make_watch(std::uint64_t{0}).first,
      core::make_watch(std::uint64_t{0}).first, core::make_watch(std::uint64_t{0}).first};

  void raise(records::SteerAction action) {
    steer[static_cast<std::size_t>(action)].modify([](std::uint64_t& n) { ++n; });
  }
  // Reason first, then phase, each waking the card's readers.
  void set_phase(records::Phase phase, std::optional<records::DisconnectReason> reason) {
    status.set_reason(reason);
    status.set_phase(std::move(phase));
  }
};

// The window cancels token when the user disconnects; release says whether
// that disconnect also lets go of the kill switch, read when it fires.
struct StopHandle {
  core::CancelToken token;
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
};

// The control-plane client's session as a run follows it.
class SessionHolder {
 public:
  virtual ~SessionHolder() = default;
  virtual std::optional<std::string> session() const = 0;
  // Stores a non-empty token that differs from the one held.
  virtual void adopt_session(const std::string& token) = 0;
};

}  // namespace qel::gui
