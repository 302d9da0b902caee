/*
 * Negotiates segmentation offloads on a TUN descriptor and writes packets behind the virtio-net
 * header. A batch is first planned into runs; a run of one goes out behind a zero header, a longer
 * one as a single gathered write with one shared header block.
 */
#include "qel-platform/linux/tun_offloads.hpp"

#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <array>

namespace qel::platform {
namespace {

// Newer than Debian 12's headers (Linux 6.2).
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

// All zero means no checksum left to fill in and no segmentation: the packet is taken as it is.
constexpr std::uint8_t kZeroHeader[kVnetHeaderSize] = {};

}  // namespace

std::string TunOffloads::describe() const {
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  add(checksum, "csum");
  add(tso4, "tso4");
  add(tso6, "tso6");
  add(uso, "uso");
  return out.empty() ? "none" : out;
}

TunOffloads enable_tun_offloads(int fd) {
  struct Step {
    unsigned flags;
    TunOffloads got;
  };
  // Ordered from most to least, because the kernel refuses the whole request if it does not know
  // one flag. A kernel without USO fails the first step and may take the second.
  const Step steps[] = {
      {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | kTunUso4 | kTunUso6, {true, true, true, true}},
      {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6, {true, true, true, false}},
      {TUN_F_CSUM | TUN_F_TSO4, {true, true, false, false}},
      {TUN_F_CSUM, {true, false, false, false}},
      {0, {}},
  };
  for (const auto& s : steps)
    if (::ioctl(fd, TUNSETOFFLOAD, s.flags) == 0) return s.got;
  return {};
}

long write_vnet_packet(int fd, ByteView packet) {
  iovec iov[2] = {{const_cast<std::uint8_t*>(kZeroHeader), kVnetHeaderSize},
                  {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  const auto n = ::writev(fd, iov, 2);
  // Counts packet bytes only; a failure stays negative with errno intact for the caller.
  return n < 0 ? n : n - static_cast<long>(kVnetHeaderSize);
}

std::size_t write_vnet_batch(int fd, std::span<const ByteView> packets, CoalesceFamilies families,
                             CoalescePlan& plan, std::size_t* written) {
  plan_coalesce(packets, families, plan);
  std::array<std::uint8_t, kMaxRunHeader> header;
  std::array<iovec, CoalescePlan::kMaxRun + 1> iov;
  std::size_t took = 0;
  for (const auto& run : plan.runs) {
    if (run.count == 1) {
      if (write_vnet_packet(fd, packets[run.first]) >= 0) ++took;
      continue;
    }
    iov[0] = {header.data(), write_run_header(run, packets, header)};
    std::size_t n = 1;
    // Members are linked through plan.next and need not be neighbours in the batch. Each gives
    // only its payload: three 1400-byte packets with 40 bytes of headers add 3 x 1360 = 4080
    // bytes.
    for (std::uint16_t k = run.first; k != CoalescePlan::kEnd; k = plan.next[k]) {
      const ByteView p = packets[k].subspan(run.headers);
      iov[n++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
    }
    if (::writev(fd, iov.data(), static_cast<int>(n)) >= 0) took += run.count;
  }
  if (written) *written = took;
  return plan.runs.size();
}

}  // namespace qel::platform
