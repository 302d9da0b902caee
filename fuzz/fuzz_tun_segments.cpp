// A TUN read with its virtio-net header on hostile bytes: the splitter may
// refuse it but never crash, every packet it makes is a whole IP packet, and
// the packets joined again by the coalescer split back to the same payload.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qel-core/packet.hpp"
#include "qel-platform/tun_offload.hpp"

using namespace qel::platform;
using qel::ByteView;
using qel::Bytes;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Enough to reach every branch without spending the run on one input.
constexpr std::size_t kMaxPackets = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto plan = plan_segments(ByteView(data, size));
  if (!plan) return 0;
  const std::size_t count = std::min(plan->count, kMaxPackets);
  std::vector<Bytes> packets;
  Bytes payload;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes out(segment_length(*plan, i));
    require(write_segment(*plan, i, out) == out.size());
    if (plan->kind != SegmentPlan::Kind::Whole) {
      require(out.size() <= 65535);
      auto info = qel::core::check_ip_packet(out);
      require(info.has_value() && info->length == out.size());
      payload.insert(payload.end(), out.begin() + static_cast<std::ptrdiff_t>(plan->headers), out.end());
    }
    packets.push_back(std::move(out));
  }
  if (plan->kind != SegmentPlan::Kind::Tcp) return 0;

  std::vector<ByteView> views(packets.begin(), packets.end());
  CoalescePlan joined;
  plan_coalesce(views, {}, joined);
  Bytes again;
  std::size_t seen = 0;
  for (const auto& run : joined.runs) {
    seen += run.count;
    if (run.count == 1) {
      again.insert(again.end(), views[run.first].begin() + static_cast<std::ptrdiff_t>(plan->headers),
                   views[run.first].end());
      continue;
    }
    Bytes write(kMaxRunHeader);
    write.resize(write_run_header(run, views, write));
    for (std::uint16_t k = run.first; k != CoalescePlan::kEnd; k = joined.next[k])
      write.insert(write.end(), views[k].begin() + run.headers, views[k].end());
    auto back = plan_segments(write);
    require(back.has_value() && back->count == run.count);
    for (std::size_t i = 0; i < back->count; ++i) {
      Bytes out(segment_length(*back, i));
      write_segment(*back, i, out);
      again.insert(again.end(), out.begin() + static_cast<std::ptrdiff_t>(back->headers), out.end());
    }
  }
  require(seen == count);
  require(again == payload);
  return 0;
}
