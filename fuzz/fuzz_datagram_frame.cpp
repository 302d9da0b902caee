// Datagram frames and the IP routines on hostile bytes: no decoder may
// crash, and what they accept must be consistent.
//
// The input is used whole by every decoder and IP routine, then cut into
// records [len u8 (255: a u16 follows)][frame] that drive one FecWindow the
// way the downlink does. A few round trips are checked on the side.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qel-core/fec.hpp"
#include "qel-core/frame.hpp"
#include "qel-core/packet.hpp"
#include "qel-core/padding.hpp"

using namespace qel::core;
using qel::ByteView;
using qel::Bytes;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void check_reply(const std::optional<Bytes>& reply) {
  if (!reply) return;
  auto info = check_ip_packet(*reply);
  require(info.has_value() && info->length == reply->size());
  require(reply->size() <= 1280 || !info->is_ipv6);
}

void ip_routines(ByteView in) {
  auto checked = check_ip_packet(in);
  (void)inspect_ip_header(in);
  (void)flow_hash(in);
  std::uint16_t mtu = in.size() >= 2 ? static_cast<std::uint16_t>((in[0] << 8) | in[in.size() - 1]) : 1280;
  check_reply(icmp_too_big(in, mtu));
  check_reply(icmp_unreachable(in));
  check_reply(tcp_reset_reply(in));

  // A kind-0 frame of the input, padded or not, decodes back to the packet.
  Bytes buf = make_send_buffer(in);
  std::size_t pad = in.empty() ? 0 : in[0] % 4 == 0 ? 0 : in[0];
  ByteView frame = encode_data_frame(buf, pad);
  auto decoded = decode_data_frame(frame);
  require(decoded.has_value() == checked.has_value());
  if (decoded) {
    require(decoded->length == checked->length);
    require(std::memcmp(decoded->packet.data(), in.data(), decoded->length) == 0);
  }

  PaddingPolicy policy(true, 50);
  std::uint32_t r = in.size() >= 4 ? qel::get_u32(in.data()) : 7;
  std::size_t p = policy.padding_for(in, 1200, r, std::chrono::steady_clock::time_point{});
  require(p == 0 || in.size() + 3 + p <= 1200);
}

void drive_window(ByteView in) {
  FecWindow window;
  // The same records as outgoing packets through one padding policy, so
  // the flow table sees inserts, expiry and deletions in any order.
  PaddingPolicy policy(true, 50);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  qel::ByteReader rd(in);
  while (!rd.empty()) {
    std::size_t len = *rd.u8();
    if (len == 255) {
      auto wide = rd.u16();
      if (!wide) break;
      len = *wide;
    }
    auto frame = rd.bytes(std::min(len, rd.remaining()));
    if (!frame || frame->empty()) continue;
    now += std::chrono::milliseconds((*frame)[0] * 8);
    std::uint32_t r = frame->size() >= 4 ? qel::get_u32(frame->data()) : 0;
    std::size_t pad = policy.padding_for(frame->subspan(1), 1452, r, now);
    require(pad == 0 || frame->size() - 1 + 3 + pad <= 1452);
    require(policy.recent().size() <= RecentPackets::kMaxQueue);
    std::optional<FecRebuilt> rebuilt;
    if (auto d = decode_fec_data_frame(*frame)) {
      rebuilt = window.on_data(d->group, d->index, d->packet.packet);
    } else if (auto p = decode_fec_parity_frame(*frame)) {
      rebuilt = window.on_parity(p->group, p->count, p->parity);
    } else {
      (void)decode_data_frame(*frame);
    }
    if (rebuilt) {
      require(rebuilt->packet.size() <= 65535);
      (void)check_ip_packet(rebuilt->packet);
    }
    require(window.size() <= FecWindow::kRingSize);
  }
}

// Packets cut from the input form one group; dropping any one of them, the
// window rebuilds it exactly from the others and the parity.
void fec_round_trip(ByteView in) {
  if (in.size() < 2) return;
  std::size_t count = in[0] % 8 + 1;
  std::size_t drop = in[1] % count;
  ByteView rest = in.subspan(2);
  std::vector<ByteView> packets;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n = rest.empty() ? 0 : std::min<std::size_t>(rest[0], rest.size() - 1);
    packets.push_back(rest.empty() ? ByteView{} : rest.subspan(1, n));
    rest = rest.empty() ? rest : rest.subspan(1 + n);
  }
  FecEncoder enc(static_cast<unsigned>(count));
  std::optional<FecCompleted> done;
  for (auto p : packets) {
    auto pos = fec_accumulate(enc, p);
    if (pos.completed) done = pos.completed;
  }
  require(done.has_value() && done->count == count);
  Bytes parity(done->parity.begin(), done->parity.end());
  FecWindow window;
  for (std::size_t i = 0; i < count; ++i)
    if (i != drop) require(!window.on_data(0, static_cast<std::uint8_t>(i), packets[i]));
  auto rebuilt = window.on_parity(0, static_cast<std::uint8_t>(count), parity);
  require(rebuilt.has_value() && rebuilt->index == drop && rebuilt->packet.size() == packets[drop].size());
  require(packets[drop].empty() || std::memcmp(rebuilt->packet.data(), packets[drop].data(), packets[drop].size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  (void)decode_data_frame(in);
  (void)decode_fec_data_frame(in);
  (void)decode_fec_parity_frame(in);
  ip_routines(in);
  if (in.size() > 3) ip_routines(in.subspan(3));
  drive_window(in);
  fec_round_trip(in);
  return 0;
}
