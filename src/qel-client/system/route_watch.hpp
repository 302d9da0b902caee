#pragma once
// The watch over the pinned server route: every 5 s it checks whether the
// physical default route moved (another gateway or interface) and pins the
// server again over the new one, telling the session the network changed.
// A run that keeps connecting or reconnecting for 20 s has its route
// pinned again too, at most once every 20 s.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qel-records/status.hpp"
#include "qel-client/system/route_pin.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/watch.hpp"

namespace qel::client {

inline constexpr std::chrono::seconds kRouteWatchPeriod{5};
inline constexpr std::chrono::seconds kLongReconnect{20};

// The network-change signal of a run: a counter the session follows.
using NetworkChangeTx = core::WatchSender<std::uint64_t>;
void raise_network_change(NetworkChangeTx& tx);

// The pinned route shared by the bring-up and the watch, behind an async
// lock that a pass of the watch holds from its route query to its re-pin.
class PinCell {
 public:
  class Guard {
   public:
    explicit Guard(PinCell& cell) : cell_(&cell) {}
    Guard(Guard&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (cell_) cell_->unlock_.notify_one();
    }
    std::optional<PinnedRoute>& route() { return cell_->route_; }

   private:
    PinCell* cell_;
  };

  explicit PinCell(std::optional<PinnedRoute> route = std::nullopt);
  boost::asio::awaitable<Guard> lock();

 private:
  core::Notify unlock_;  // one permit while unlocked
  std::optional<PinnedRoute> route_;
};

// What the watch remembers between passes.
struct RouteWatchTimes {
  std::optional<core::Clock::SteadyTime> connecting_since;
  std::optional<core::Clock::SteadyTime> last_long_repin;
};

// Notes the phase seen at a tick; true when this pass must pin again even
// if the route has not moved.
bool long_reconnect_pass(RouteWatchTimes& times, bool connecting, core::Clock::SteadyTime now);

// Whether the physical route differs from the pinned one.
bool route_moved(const PinnedRoute& pinned, const platform::RouteHop& current);

bool is_connecting(const records::Phase& phase);

// Ends when the token is cancelled (between passes) or the cell is empty.
boost::asio::awaitable<void> watch_server_route(platform::CommandRunner& runner, core::Clock& clock,
                                                std::shared_ptr<PinCell> cell, core::CancelToken token,
                                                records::StatusTx status, NetworkChangeTx network_changed);

}  // namespace qel::client
