#pragma once
// The uplink: IP packets from the tunnel adapter to the node. Reads each
// packet, checks it, answers a few itself on the adapter, picks a tunnel of
// the path set for its flow, frames it (padding, FEC) and sends it as one
// datagram. The pure steps are split out so they can be checked alone.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "qel-client/manager/session.hpp"
#include "qel-core/bytes.hpp"
#include "qel-core/fec.hpp"
#include "qel-core/ip.hpp"
#include "qel-core/prefix_set.hpp"
#include "qel-observe/metric_registry.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::client {

// Smallest read window; a larger tunnel MTU widens it.
inline constexpr std::size_t kUplinkReadWindow = 2048;

// Adapter to tunnel until the adapter read fails; the read error. Aborted by
// its owner when the path ends. The first form counts into the process-wide
// metrics.
boost::asio::awaitable<Error> uplink_task(std::shared_ptr<SessionRecord> session,
                                          std::shared_ptr<transport::Tunnel> tunnel);
boost::asio::awaitable<Error> uplink_task(std::shared_ptr<SessionRecord> session,
                                          std::shared_ptr<transport::Tunnel> tunnel,
                                          const observe::MetricRegistry& metrics);

// The weight of a path-set entry for a flow; the largest weight wins.
std::uint64_t path_weight(std::uint64_t connection_number, std::uint32_t flow_hash);
// The index of the winning entry (the later one on equal weights); none for
// an empty list.
std::optional<std::size_t> pick_entry(std::span<const PathSet::Entry> entries, std::uint32_t flow_hash);
// The tunnel a flow goes to; null when the path set is empty.
std::shared_ptr<transport::Tunnel> pick_path(const PathSet& paths, std::uint32_t flow_hash);

// Whether a source lies outside the tunnel's addresses. Special-purpose
// sources, and any source of a family the set holds no prefix of, are never
// stale.
bool source_is_stale(const AddressSet& addresses, const IpAddr& source);

// The 64-byte neighbour advertisement answering a solicitation for a target
// in the blocked networks; none when the packet is not such a solicitation.
std::optional<std::array<std::uint8_t, 64>> neighbour_advertisement(ByteView packet, const core::RouteSet& blocked);

// The open FEC group of the uplink and when it began.
class UplinkFecGroup {
 public:
  static constexpr std::chrono::milliseconds kMaxAge{25};

  UplinkFecGroup() : encoder_(1) {}

  // Adds a packet under the group size in force (`choice`, at most 32). A
  // group closes when its count reaches or passes the size in force, so a
  // size that shrinks mid-group still ends it.
  core::FecPosition add(ByteView packet, unsigned choice, core::Clock::SteadyTime now);
  // Closes the open group; its parity when it held 2 or more packets.
  std::optional<core::FecCompleted> close();
  // Open, holding packets, and kMaxAge old or older.
  bool due(core::Clock::SteadyTime now) const;

  bool open() const { return encoder_.index() > 0; }
  std::uint8_t count() const { return encoder_.index(); }
  std::uint8_t group() const { return encoder_.group(); }
  std::uint8_t size_in_force() const { return encoder_.group_size(); }
  std::optional<core::Clock::SteadyTime> started() const { return start_; }

 private:
  core::FecEncoder encoder_;
  std::optional<core::Clock::SteadyTime> start_;
};

}  // namespace qel::client
