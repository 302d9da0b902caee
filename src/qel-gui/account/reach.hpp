#pragma once
// Whether the control plane answers (through the tunnel, while one is up):
// GET "/v1/downloads" on the address in use, done at the head of any
// answer; when nothing answers, whether the address's host name resolves.

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/worker_pool.hpp"

namespace qel::control {
class ControlPlane;
}

namespace qel::gui {

struct ControlPlaneReach {
  bool reached = false;
  bool names_resolve = true;
  friend bool operator==(const ControlPlaneReach&, const ControlPlaneReach&) = default;
};

inline constexpr auto kReachAttemptLimit = std::chrono::seconds(5);
inline constexpr auto kReachLookupLimit = std::chrono::seconds(4);
inline constexpr auto kReachDelay = std::chrono::seconds(5);
inline constexpr int kReachAttempts = 2;

// Blocking: whether the host resolves to at least one address (port 443).
using NameLookup = std::function<bool(const std::string& host)>;
bool system_lookup(const std::string& host);

struct ReachOptions {
  core::WorkerPool* pool;  // the lookup runs here; dropped after 4 s
  NameLookup lookup = system_lookup;
};

boost::asio::awaitable<ControlPlaneReach> check_control_plane_reach(control::ControlPlane& control,
                                                                    ReachOptions options);
boost::asio::awaitable<ControlPlaneReach> reach_check_after_delay(std::shared_ptr<control::ControlPlane> control,
                                                                  ReachOptions options);
boost::asio::awaitable<ControlPlaneReach> reach_check_now(std::shared_ptr<control::ControlPlane> control,
                                                          ReachOptions options);

}  // namespace qel::gui
