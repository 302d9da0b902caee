#pragma once
// The bonding controller of one established path: once a second, it turns
// the process's tunnel byte totals into a rate; two busy seconds in a row
// open a batch of extra connections to the node, fifteen idle seconds in a
// row close the batch again.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/cancel.hpp"
#include "qel-core/async/clock.hpp"

namespace qel::client {

struct SessionRecord;

// Rates in megabits per second: at or above kBusyMbps a tick is busy, at or
// below kIdleMbps idle, in between it resets both runs.
inline constexpr double kBusyMbps = 2.0;
inline constexpr double kIdleMbps = 0.3;
inline constexpr std::uint32_t kBusyTicksToOpen = 2;
inline constexpr std::uint32_t kIdleTicksToClose = 15;

// `moved` bytes over `elapsed_seconds`, as megabits per second; elapsed
// time under 1 ms counts as 1 ms.
double tick_rate(std::uint64_t moved, double elapsed_seconds);
// The rate as the log's whole number: truncated, 0 below 0, saturated above.
std::uint64_t whole_mbps(double rate);

enum class BondingAction : std::uint8_t { None, OpenExtras, CloseExtras };

struct BondingTick {
  double rate = 0;
  BondingAction action = BondingAction::None;
};

// The tick classification, without time or I/O of its own.
class BondingMeter {
 public:
  using Time = core::Clock::SteadyTime;

  BondingMeter(std::uint64_t total, Time at) : total_(total), at_(at) {}

  // One tick with the byte total and instant read now; `extras_open` says
  // whether a batch is open. A lower total than last time moves 0 bytes; an
  // earlier instant measures 0 s.
  BondingTick tick(std::uint64_t total, Time at, bool extras_open);

  std::uint32_t busy_ticks() const { return busy_ticks_; }
  std::uint32_t idle_ticks() const { return idle_ticks_; }

 private:
  std::uint64_t total_;
  Time at_;
  std::uint32_t busy_ticks_ = 0;
  std::uint32_t idle_ticks_ = 0;
};

using SessionId = std::array<std::uint8_t, 16>;

// Starts one extra connection; the controller runs it as a task of its own
// until `token` is cancelled.
using ExtraConnectionStarter = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<SessionRecord>, std::uint64_t conn, core::CancelToken token, SessionId session_id)>;

// Where the controller reads its byte totals and how it starts extras.
struct BondingSources {
  // Empty: the registry's qel_tunnel_tx_bytes_total + qel_tunnel_rx_bytes_total.
  std::function<std::uint64_t()> byte_total;
  // Empty: bonded_connection.
  ExtraConnectionStarter start_extra;
};

// The controller task of one path; ends when `token` is cancelled, after
// the extra connections it started have ended.
boost::asio::awaitable<void> bonding_controller(std::shared_ptr<SessionRecord> session, core::CancelToken token,
                                                SessionId session_id);
boost::asio::awaitable<void> run_bonding_controller(std::shared_ptr<SessionRecord> session, core::CancelToken token,
                                                    SessionId session_id, BondingSources sources);

}  // namespace qel::client
