#pragma once
// The session record of one tunnel run: what the bring-up hands the
// session, and what the session, the main loop, the packet tasks and the
// bonding tasks share while the run lasts. Shared by reference counting
// (std::shared_ptr<SessionRecord>).
//
// Sharing rules:
// - settings (filled before run_session starts) are only read afterwards;
// - the uplink limits and fec_group_choice are single relaxed atomics;
// - `features` is an atomic: the session writes it, others read it;
// - the fields under "run state" are guarded by `mu`: take it for one read
//   or one change at a time, never across a co_await;
// - the path set has its own reader-writer lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "qel-client/manager/path_end.hpp"
#include "qel-client/manager/path_table.hpp"
#include "qel-client/manager/services.hpp"
#include "qel-client/manager/steering.hpp"
#include "qel-records/status.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/identity.hpp"
#include "qel-core/ip.hpp"
#include "qel-core/prefix_set.hpp"
#include "qel-platform/tunnel_adapter.hpp"
#include "qel-transport/connector.hpp"
#include "qel-transport/options.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::core {
// random.hpp and identity.hpp both define a SystemRandom, so the record only
// names the source.
class RandomSource;
}  // namespace qel::core

namespace qel::client {

using SessionId = std::array<std::uint8_t, 16>;

// Connection numbers: the main path is 0; bonded connections take numbers
// from one process-wide counter starting at 1, never reused.
inline constexpr std::uint64_t kMainConnection = 0;
std::uint64_t next_connection_number();

// The open tunnels the uplink sends over: the main path and the bonded
// connections, in the order they came up.
class PathSet {
 public:
  struct Entry {
    std::uint64_t number = 0;
    std::shared_ptr<transport::Tunnel> tunnel;
  };

  // Removes every entry with this number, then appends the new one.
  void insert(std::uint64_t number, std::shared_ptr<transport::Tunnel> tunnel);
  // Removes every entry with this number, keeping the others' order.
  void remove(std::uint64_t number);
  std::size_t size() const;
  // Runs `f(const std::vector<Entry>&)` under the read lock; for the
  // uplink's path choice. `f` must not block or wait.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(std::as_const(entries_));
  }
  // A copy of the entries, for tests and logs.
  std::vector<Entry> entries() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;
};

// The MTU inputs kept across a re-admission.
struct MtuInputs {
  std::optional<std::uint16_t> configured;
  std::optional<std::uint16_t> path;
  std::optional<std::uint16_t> node;
  friend bool operator==(const MtuInputs&, const MtuInputs&) = default;
};

// Made at the first successful handshake; kept while the node resumes the
// same node-session identifier, replaced otherwise.
struct SessionCopy {
  SessionId session_id{};
  // Starts as the allowed networks; kept equal to the route plan by ROUTE.
  std::vector<IpNetwork> routes;
  MtuInputs mtu;
  PathTable paths;
};

// The packet size limits the uplink reads; both 0 while no path is up.
struct UplinkLimits {
  std::atomic<std::uint16_t> tunnel_mtu{0};
  std::atomic<std::uint32_t> datagram_limit{0};

  void set(std::uint16_t mtu, std::uint32_t limit) {
    tunnel_mtu.store(mtu, std::memory_order_relaxed);
    datagram_limit.store(limit, std::memory_order_relaxed);
  }
  void clear() { set(0, 0); }
};

// The tunnel addresses split by family, host bits cleared.
struct AddressSet {
  std::vector<IpNetwork> v4;
  std::vector<IpNetwork> v6;
  static AddressSet from(const std::vector<IpNetwork>& addresses);
};

struct SessionRecord {
  explicit SessionRecord(core::Identity device) : identity(std::move(device)) {}
  SessionRecord(const SessionRecord&) = delete;
  SessionRecord& operator=(const SessionRecord&) = delete;

  // ---- settings: filled by the bring-up, then read only ----
  std::string server_name;
  std::shared_ptr<const transport::Connector> connector;
  transport::TransportOptions transport_options;
  transport::TransportMode transport_mode = transport::TransportMode::Auto;
  core::Identity identity;
  SocketAddr endpoint;
  transport::ServerTrust trust;
  std::vector<IpNetwork> allowed_networks;
  core::RouteSet allowed_set;
  core::RouteSet blocked_set;
  std::vector<IpNetwork> addresses;
  AddressSet address_set;
  std::vector<IpNetwork> excluded_prefixes;
  std::vector<IpNetwork> extra_prefixes;
  std::uint32_t connections = 1;  // 1 to 4
  std::chrono::milliseconds probe_interval{3000};
  std::uint32_t fail_threshold = 3;     // 0 counts as 1
  std::uint32_t recover_threshold = 5;  // 0 counts as 1
  bool control_padding = true;
  std::uint64_t preference = 0;
  bool padding_enabled = true;
  std::uint8_t padding_budget_percent = 8;
  std::vector<IpAddr> configured_name_servers;
  std::optional<std::uint16_t> configured_mtu;
  std::uint16_t minimum_mtu = 1280;

  // ---- the run's channels and neighbours ----
  records::StatusTx status;
  SteerChannels steering;
  std::optional<ReadmitFn> readmit;
  std::shared_ptr<platform::TunnelAdapter> adapter;
  std::shared_ptr<TunnelOpener> opener;
  std::shared_ptr<HostIntegration> host;
  PathDrivers drivers;
  // Where the downlink tasks run: a loop of their own, so that the two
  // directions of one flow use two cores. None: the run's own executor.
  boost::asio::any_io_executor downlink_executor;
  // Time and randomness of the run's waits.
  core::Clock* clock = &core::system_clock();
  // None: the system's source.
  core::RandomSource* random = nullptr;
  core::RandomSource& random_source() const;

  // ---- shared without a lock ----
  // The node's HELLO features of the latest handshake.
  std::atomic<std::uint64_t> features{0};
  UplinkLimits uplink_limits;
  // FEC group size the uplink uses; 0 means no FEC.
  std::atomic<std::uint8_t> fec_group_choice{0};
  PathSet paths;

  // ---- run state, guarded by `mu` ----
  mutable std::mutex mu;
  std::vector<IpNetwork> route_plan;
  std::vector<IpNetwork> installed_routes;
  std::optional<SessionCopy> copy;
  std::optional<core::Clock::SteadyTime> loss_check_after;
  std::optional<std::vector<IpAddr>> node_name_servers;
  bool dns_started = false;
  std::optional<core::JoinHandle<bool>> name_server_task;
  std::optional<std::uint16_t> applied_mtu;
  std::optional<std::uint16_t> adapter_mtu;
  std::optional<std::uint16_t> forwarded_port;

  // Sets allowed/address/blocked networks and their sets together.
  void set_allowed_networks(std::vector<IpNetwork> networks);
  void set_addresses(std::vector<IpNetwork> networks);
  void set_blocked_networks(const std::vector<IpNetwork>& networks);

  // Keeps the copy when the node resumed the same identifier, else makes a
  // new one from the allowed networks. True when the copy was kept.
  bool keep_or_replace_copy(const SessionId& id);
};

// The executor a downlink task of the session starts on: the session's
// downlink loop, else `run`, the run's own.
boost::asio::any_io_executor downlink_executor(const SessionRecord& s, const boost::asio::any_io_executor& run);

}  // namespace qel::client
