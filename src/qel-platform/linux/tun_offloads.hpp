#pragma once
// The offloads of a TUN device opened with IFF_VNET_HDR: what the kernel took,
// and the reads and writes that carry the virtio-net header. Shared by the
// adapter and the test node.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "qel-core/bytes.hpp"
#include "qel-platform/tun_offload.hpp"

namespace qel::platform {

struct TunOffloads {
  bool checksum = false;
  bool tso4 = false;
  bool tso6 = false;
  bool uso = false;
  CoalesceFamilies families() const { return {tso4, tso6}; }
  // "csum tso4 tso6 uso", or "none".
  std::string describe() const;
};

// Asks for checksum, TSO4/TSO6 and USO4/USO6 on a descriptor opened with
// IFF_VNET_HDR, falling back to what the kernel takes, down to none (plain
// packets behind a zero header).
TunOffloads enable_tun_offloads(int fd);

// Writes one packet behind a zero virtio-net header; write(2)'s result
// without the header.
long write_vnet_packet(int fd, ByteView packet);

// Writes a batch: runs of in-order TCP segments of one flow as one write
// each, everything else as it comes. A write the device refuses is skipped
// (a full device queue drops, as a link would). `plan` is reused storage.
// The number of writes made; `written`, when given, gets the number of
// packets the device took.
std::size_t write_vnet_batch(int fd, std::span<const ByteView> packets, CoalesceFamilies families,
                             CoalescePlan& plan, std::size_t* written = nullptr);

}  // namespace qel::platform
