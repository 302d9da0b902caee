#pragma once
// What the node pushes while a path runs -- routes, name servers, MTU --
// and the health tick's upkeep of them: route repair, the tunnel name
// servers once the routes hold them, the tunnel MTU following the path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qel-core/control.hpp"
#include "qel-core/ip.hpp"
#include "qel-core/packet.hpp"

namespace qel::client {

struct SessionRecord;

// The MTU inputs of one path.
struct MtuState {
  std::optional<std::uint16_t> configured;
  // The path's largest datagram less the 5 bytes of the longest frame head.
  std::optional<std::uint16_t> path;
  // The node's last MTU message.
  std::optional<std::uint16_t> node;
  // The value last sent to the node.
  std::optional<std::uint16_t> announced;

  // The tunnel MTU rule's inputs: the path MTU lowered to the node's and
  // then to the configured one.
  core::MtuInputs rule_inputs() const { return {.ceiling = configured, .base = path, .pushed = node}; }
};

// ---- pure decisions ----

// The part of each pushed prefix inside the allowed networks, in order and
// each once: a prefix an allowed network holds as it is, a wider one as the
// allowed networks it holds. A prefix that keeps nothing is logged and
// dropped.
std::vector<IpNetwork> filter_pushed_routes(std::span<const IpNetwork> pushed, std::span<const IpNetwork> allowed);
// The route plan after operation 0 (replace), 1 (add) or 2 (remove) with the
// kept prefixes. Another operation leaves the plan as it is.
std::vector<IpNetwork> apply_route_op(std::vector<IpNetwork> plan, std::uint8_t op, std::span<const IpNetwork> kept);
// How many routes a batch of this plan installs: the plan less the excluded
// prefixes, plus the extra prefixes not already in it.
std::size_t expected_route_count(std::span<const IpNetwork> plan, std::span<const IpNetwork> excluded,
                                 std::span<const IpNetwork> extra);
// Route repair runs on every fifth tick while it has been tried at most 11
// times on the path.
inline constexpr std::uint32_t kMaxRouteRepairs = 12;
bool route_repair_due(std::uint64_t tick_count, std::uint32_t repair_count);

// The path MTU for a largest datagram of `d` bytes (0 for 4 bytes or less).
std::uint16_t path_mtu_for(std::size_t d);
// Takes the path MTU of `d` into the state; the MTU to send to the node
// when it differs from the one announced last (the caller marks it
// announced once the send succeeded).
std::optional<std::uint16_t> mtu_to_announce(MtuState& state, std::size_t d);
// The servers to give the host: the node's when it named any and some are
// configured, else the configured ones.
std::vector<IpAddr> choose_name_servers(std::span<const IpAddr> configured,
                                        const std::optional<std::vector<IpAddr>>& node);

// ---- operations on the session ----

// Filters the pushed prefixes, applies the operation, installs the new plan
// and stores it (also in the session copy).
boost::asio::awaitable<void> handle_route(SessionRecord& session, const core::ROUTE& route);
// Keeps the node's servers and tries to apply them.
void handle_dns(SessionRecord& session, const core::DNS& dns, const boost::asio::any_io_executor& ex);
// Publishes the effective MTU to the uplink, keeps the inputs in the session
// copy, reports a change and follows it with the adapter's MTU.
void apply_mtu(SessionRecord& session, const MtuState& state, std::size_t d);
// Starts the tunnel name servers once per session, when the installed
// routes hold every chosen server.
void apply_name_servers(SessionRecord& session, const boost::asio::any_io_executor& ex);
// One route repair when fewer routes are installed than the plan asks for;
// true when it ran a batch.
boost::asio::awaitable<bool> repair_routes(SessionRecord& session);

}  // namespace qel::client
