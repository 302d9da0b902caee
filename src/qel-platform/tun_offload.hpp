#pragma once
// Segmentation offload between a TUN device that carries a virtio-net header
// and the tunnel, which carries packets of the tunnel MTU. A read may hold
// one TCP or UDP segment of up to 64 KiB: it is cut here into the packets the
// kernel would have sent. On the way in, consecutive in-order TCP segments of
// one flow are joined into one write, as GRO does on a NIC. Pure functions
// over bytes: the device code does the reads and writes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "qel-core/bytes.hpp"

namespace qel::platform {

// struct virtio_net_hdr, in the host's byte order (the TUN default).
inline constexpr std::size_t kVnetHeaderSize = 10;
inline constexpr std::uint8_t kVnetNeedsChecksum = 1;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcp4 = 1;
inline constexpr std::uint8_t kGsoTcp6 = 4;
inline constexpr std::uint8_t kGsoUdpL4 = 5;
inline constexpr std::uint8_t kGsoEcn = 0x80;

struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t header_length = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;
  friend bool operator==(const VnetHeader&, const VnetHeader&) = default;
};

VnetHeader read_vnet_header(const std::uint8_t* p);
void write_vnet_header(std::uint8_t* p, const VnetHeader& h);

// What one read from the device holds.
struct SegmentPlan {
  enum class Kind : std::uint8_t { Whole, Tcp, Udp };
  Kind kind = Kind::Whole;
  VnetHeader vnet;
  ByteView packet;              // after the virtio-net header
  bool ipv6 = false;
  std::size_t ip_header = 0;    // where the TCP or UDP header starts
  std::size_t headers = 0;      // where the payload starts
  std::size_t segment = 0;      // payload bytes per packet (gso_size)
  std::size_t count = 1;        // packets the read becomes
};

enum class SplitError : std::uint8_t { Truncated, BadHeader, Unsupported };

// Checks a read (virtio-net header + packet) and says how it splits.
std::expected<SegmentPlan, SplitError> plan_segments(ByteView read);

// Length of packet `index` of the plan.
std::size_t segment_length(const SegmentPlan& plan, std::size_t index);
// Writes packet `index` of the plan, checksums complete, into `out` (at
// least segment_length bytes); its length.
std::size_t write_segment(const SegmentPlan& plan, std::size_t index, std::span<std::uint8_t> out);

// Which TCP families the device takes as one large write.
struct CoalesceFamilies {
  bool ipv4 = true;
  bool ipv6 = true;
};

// Runs of packets from one batch to be written as one each, in the order of
// their first packet. A run of one is written as it came.
struct CoalescePlan {
  static constexpr std::uint16_t kEnd = 0xFFFF;
  static constexpr std::size_t kMaxRun = 64;
  struct Run {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::uint16_t count = 1;
    std::uint16_t headers = 0;   // IP + TCP header bytes of each packet
    std::uint16_t segment = 0;   // payload of every packet but the last
    std::uint32_t payload = 0;   // payload bytes of the run
    bool open = false;           // a next in-order segment may join
  };
  std::vector<Run> runs;
  std::vector<std::uint16_t> next;  // per packet: the next one of its run
};

// Plans the writes for a batch of whole IP packets; keeps `plan`'s storage,
// so that a plan reused batch after batch does not allocate. At most 65535
// packets are planned: the caller's batches are far smaller.
void plan_coalesce(std::span<const ByteView> packets, CoalesceFamilies families, CoalescePlan& plan);

inline constexpr std::size_t kMaxRunHeader = kVnetHeaderSize + 60 + 60;
// The virtio-net header and joined IP and TCP header of a run of more than
// one packet, into `out` (kMaxRunHeader bytes); its length. The payloads of
// the run's packets follow it in the write.
std::size_t write_run_header(const CoalescePlan::Run& run, std::span<const ByteView> packets,
                             std::span<std::uint8_t> out);

// One's complement sum of the bytes as big-endian words, unfolded; an odd
// last byte counts as a high byte.
std::uint32_t checksum_add(std::uint32_t sum, ByteView bytes);
std::uint16_t checksum_fold(std::uint32_t sum);

}  // namespace qel::platform
