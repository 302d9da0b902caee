/*
 * Folds runs of packets into XOR parity on the sending side and recovers one lost packet per group
 * on the receiving side. FecEncoder gathers packets in parity_ until the group is full or closed,
 * then hands out a view of the swapped-out buffer. FecWindow passes data and parity alike through
 * lookup, which finds or recycles a ring entry, and then attempts a rebuild, so either may arrive
 * last. Both sides use xor_symbol, so their length prefix and zero extension agree. A rebuilt
 * packet is a view into scratch_, which the next rebuild overwrites.
 */
#include "qel-core/fec.hpp"

#include <algorithm>
#include <cstring>

namespace qel::core {

void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  // memcpy keeps the word access valid for unaligned buffers. With n = 71 the loops cover 64
  // bytes, then 4, then the last 3 singly.
  std::size_t i = 0;
  // 32 bytes per step through fixed-size word arrays: the compiler turns
  // this into vector loads and stores.
  for (; i + 32 <= n; i += 32) {
    std::uint64_t a[4];
    std::uint64_t b[4];
    std::memcpy(a, dst + i, 32);
    std::memcpy(b, src + i, 32);
    a[0] ^= b[0];
    a[1] ^= b[1];
    a[2] ^= b[2];
    a[3] ^= b[3];
    std::memcpy(dst + i, a, 32);
  }
  for (; i + 4 <= n; i += 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, dst + i, 4);
    std::memcpy(&b, src + i, 4);
    a ^= b;
    std::memcpy(dst + i, &a, 4);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

void xor_symbol(Bytes& acc, ByteView packet) {
  std::size_t need = 2 + packet.size();
  // Zero leaves an XOR unchanged, so growing acc gives the same parity as padding each shorter
  // symbol to the longest.
  if (acc.size() < need) acc.resize(need, 0);
  auto len = static_cast<std::uint16_t>(packet.size());
  acc[0] ^= static_cast<std::uint8_t>(len >> 8);
  acc[1] ^= static_cast<std::uint8_t>(len);
  xor_into(acc.data() + 2, packet.data(), packet.size());
}

// ---- sender ----

namespace {
std::uint8_t clamp_group_size(unsigned size) {
  return static_cast<std::uint8_t>(std::clamp<unsigned>(size, 1, FecEncoder::kMaxGroupSize));
}
}  // namespace

FecEncoder::FecEncoder(unsigned group_size) : group_size_(clamp_group_size(group_size)) {}

std::uint8_t fec_group_size(FecEncoder& encoder, unsigned size) {
  encoder.group_size_ = clamp_group_size(size);
  return encoder.group_size_;
}

FecCompleted FecEncoder::complete() {
  // After the swap, clearing parity_ for the next group leaves the returned view intact. index_
  // equals the packet count here, and group_ wraps from 255 to 0.
  std::swap(parity_, completed_);
  parity_.clear();  // keeps its capacity
  FecCompleted done{ByteView(completed_), group_, index_};
  ++group_;
  index_ = 0;
  return done;
}

FecPosition fec_accumulate(FecEncoder& encoder, ByteView packet) {
  xor_symbol(encoder.parity_, packet);
  // Taken before the increment and before complete() moves to the next group, so it names this
  // packet's own place.
  FecPosition pos{encoder.group_, encoder.index_, std::nullopt};
  ++encoder.index_;
  // The size may have been lowered while the group was open: with 8 packets in and the size now 6,
  // the next packet closes the group with count 9.
  if (encoder.index_ >= encoder.group_size_) pos.completed = encoder.complete();
  return pos;
}

std::optional<FecCompleted> FecEncoder::close_group() {
  if (index_ == 0) return std::nullopt;
  FecCompleted done = complete();
  // Parity over one packet would only repeat it, so none is handed out, but the group number has
  // still advanced.
  if (done.count > 1) return done;
  return std::nullopt;
}

FecFrameOutcome frame_too_big_reply(Bytes& buffer, std::uint16_t mtu, std::size_t frame_limit, std::uint8_t group,
                                    std::uint8_t index) {
  if (buffer.size() < kSendHeadroom) return FecTooBig{};
  ByteView packet = ByteView(buffer).subspan(kSendHeadroom);
  // buffer.size() includes the three header bytes, so it is the whole frame's length. On refusal
  // the header bytes stay unwritten.
  if (packet.size() > mtu || buffer.size() > frame_limit) return FecTooBig{icmp_too_big(packet, mtu)};
  buffer[0] = kFrameKindFecData;
  buffer[1] = group;
  buffer[2] = index;
  return FecFrameReady{ByteView(buffer)};
}

void encode_fec_parity_frame(Bytes& out, std::uint8_t group, std::uint8_t count, ByteView parity) {
  out.resize(3 + parity.size());
  out[0] = kFrameKindFecParity;
  out[1] = group;
  out[2] = count;
  if (!parity.empty()) std::memcpy(out.data() + 3, parity.data(), parity.size());
}

Bytes encode_fec_parity_frame(std::uint8_t group, std::uint8_t count, ByteView parity) {
  Bytes out;
  encode_fec_parity_frame(out, group, count, parity);
  return out;
}

std::expected<FecDataFrame, FrameError> decode_fec_data_frame(ByteView frame) {
  if (frame.size() < 3) return std::unexpected(FrameError::truncated());
  std::uint8_t kind = frame[0] & kFrameKindMask;
  if (kind != kFrameKindFecData) return std::unexpected(FrameError::wrong_kind(kind));
  auto packet = decode_ip_packet(frame.subspan(3));
  if (!packet) return std::unexpected(packet.error());
  return FecDataFrame{frame[1], frame[2], *packet};
}

std::expected<FecParityFrame, FrameError> decode_fec_parity_frame(ByteView frame) {
  if (frame.size() < 3) return std::unexpected(FrameError::truncated());
  std::uint8_t kind = frame[0] & kFrameKindMask;
  if (kind != kFrameKindFecParity) return std::unexpected(FrameError::wrong_kind(kind));
  return FecParityFrame{frame[1], frame[2], frame.subspan(3)};
}

// ---- receiver ----

FecWindow::FecWindow() {
  for (std::size_t i = 0; i < kRingSize; ++i) free_[i] = static_cast<std::uint8_t>(kRingSize - 1 - i);
  free_len_ = kRingSize;
}

std::vector<std::uint8_t> FecWindow::groups() const {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < len_; ++i) out.push_back(entries_[order_[i]].group);
  return out;
}

void FecWindow::reset(Entry& e, std::uint8_t group) {
  // Must run before slot_count is zeroed, which bounds the slots that can be marked present. Their
  // data buffers stay allocated for reuse.
  for (std::size_t i = 0; i < e.slot_count; ++i) e.slots[i].present = false;
  e.group = group;
  e.slot_count = 0;
  e.parity.clear();
  e.parity_seen = false;
  e.count = 0;
  e.received = 0;
  e.done = false;
}

void FecWindow::ensure_slots(Entry& e, std::size_t n) {
  // Resizing can move the slots, so take references to them only after this call.
  if (e.slots.size() < n) e.slots.resize(n);
  e.slot_count = std::max(e.slot_count, n);
}

void FecWindow::remove_at(std::size_t pos) {
  free_[free_len_++] = order_[pos];
  std::copy(order_.begin() + static_cast<std::ptrdiff_t>(pos) + 1,
            order_.begin() + static_cast<std::ptrdiff_t>(len_), order_.begin() + static_cast<std::ptrdiff_t>(pos));
  --len_;
}

void FecWindow::prune() {
  std::size_t pos = 0;
  while (pos < len_) {
    // Distance modulo 256: with newest 10, group 200 is 66 behind and goes. After a removal the
    // next entry slides into pos, so pos stays put.
    auto behind = static_cast<std::uint8_t>(*newest_ - entries_[order_[pos]].group);
    if (behind > kMaxBehind) {
      remove_at(pos);
    } else {
      ++pos;
    }
  }
}

FecWindow::Entry* FecWindow::lookup(std::uint8_t group) {
  if (!newest_) {
    newest_ = group;
  } else {
    // With newest 250, group 3 is 9 ahead and becomes the newest; with newest 3, group 250 is 247
    // ahead, meaning 9 behind, and is still accepted.
    auto ahead = static_cast<std::uint8_t>(group - *newest_);
    if (ahead != 0 && ahead < 128) {
      newest_ = group;
      prune();
    } else if (ahead >= 128 && static_cast<std::uint8_t>(*newest_ - group) > kMaxBehind) {
      return nullptr;
    }
  }
  for (std::size_t i = 0; i < len_; ++i) {
    Entry& e = entries_[order_[i]];
    if (e.group == group) return &e;
  }
  std::uint8_t slot;
  if (len_ == kRingSize) {
    slot = order_[0];
    remove_at(0);
    --free_len_;  // take back the index remove_at just freed
  } else {
    slot = free_[--free_len_];
  }
  order_[len_++] = slot;
  Entry& e = entries_[slot];
  reset(e, group);
  return &e;
}

std::optional<FecRebuilt> FecWindow::on_data(std::uint8_t group, std::uint8_t index, ByteView packet) {
  Entry* e = lookup(group);
  if (!e || e->done) return std::nullopt;
  ensure_slots(*e, std::size_t{index} + 1);
  Slot& s = e->slots[index];
  if (s.present) return std::nullopt;
  s.data.assign(packet.begin(), packet.end());
  s.present = true;
  // Before the parity arrives the group's size is unknown, so every new index counts; on_parity
  // then recounts within the announced range.
  if (!e->parity_seen || index < e->count) ++e->received;
  return try_rebuild(*e);
}

std::optional<FecRebuilt> FecWindow::on_parity(std::uint8_t group, std::uint8_t count, ByteView parity) {
  Entry* e = lookup(group);
  if (!e || e->done) return std::nullopt;
  e->parity_seen = true;
  e->count = count;
  ensure_slots(*e, count);
  e->parity.assign(parity.begin(), parity.end());
  std::uint16_t received = 0;
  for (std::size_t i = 0; i < count; ++i) received += e->slots[i].present ? 1 : 0;
  e->received = received;
  return try_rebuild(*e);
}

std::optional<FecRebuilt> FecWindow::try_rebuild(Entry& e) {
  // Exactly one packet must be missing. With count 1 and nothing received, the parity alone yields
  // the packet.
  if (!e.parity_seen || e.count < 1 || e.received != e.count - 1) return std::nullopt;
  std::size_t missing = 0;
  while (missing < e.count && e.slots[missing].present) ++missing;
  // XORing the present symbols out of the parity leaves the missing symbol, possibly followed by
  // zeros. The stored length cuts those off.
  scratch_.assign(e.parity.begin(), e.parity.end());
  for (std::size_t i = 0; i < e.count; ++i)
    if (e.slots[i].present) xor_symbol(scratch_, e.slots[i].data);
  // Set before the length checks, so a group whose parity proves malformed is not tried again, and
  // later input for it is ignored.
  e.done = true;
  if (scratch_.size() < 2) return std::nullopt;
  std::size_t len = get_u16(scratch_.data());
  if (scratch_.size() < 2 + len) return std::nullopt;
  return FecRebuilt{e.group, static_cast<std::uint8_t>(missing), ByteView(scratch_).subspan(2, len)};
}

std::optional<std::uint8_t> fec_group_for_loss(std::uint64_t sent, std::uint64_t lost,
                                               std::chrono::nanoseconds current_srtt,
                                               std::chrono::nanoseconds lowest_srtt) {
  if (sent < 20 || lost == 0 || lowest_srtt.count() <= 0) return std::nullopt;
  // 128 bits keep the multiplication from overflowing. Loss is a whole percentage rounded down: 5
  // lost of 200 gives 2, hence groups of 16, while anything under 1% gives none.
  unsigned __int128 scaled = static_cast<unsigned __int128>(lost) * 100;
  if (scaled < sent) return std::nullopt;
  unsigned __int128 loss = scaled / sent;
  if (loss > 10) return std::nullopt;
  // Queues building up: more traffic would not help.
  if (static_cast<__int128>(current_srtt.count()) * 4 > static_cast<__int128>(lowest_srtt.count()) * 5)
    return std::nullopt;
  // Heavier loss gets smaller groups, since each group can recover only one packet.
  if (loss < 3) return 16;
  if (loss < 7) return 10;
  return 6;
}

}  // namespace qel::core
