#pragma once
// XOR forward error correction: consecutive packets form a group, and after
// the group's last packet a parity frame carries the XOR of the group's
// symbols ([u16 length][packet]). A receiver holding the parity and all but
// one packet rebuilds the missing one.
//
// Kind-1 frame: [0x01][group][index][IP packet]
// Kind-2 frame: [0x02][group][count][parity]

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "qel-core/bytes.hpp"
#include "qel-core/frame.hpp"
#include "qel-core/packet.hpp"

namespace qel::core {

// dst[i] ^= src[i] for i < n, in wide words.
void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

// XORs the symbol [length][packet] into acc, first extending acc with zeros
// to the symbol's length. Packets are IP packets, so at most 65535 bytes.
void xor_symbol(Bytes& acc, ByteView packet);

// A group handed out for its parity frame. `parity` stays valid until the
// encoder completes or closes its next group.
struct FecCompleted {
  ByteView parity;
  std::uint8_t group = 0;
  std::uint8_t count = 0;
};

struct FecPosition {
  std::uint8_t group = 0;
  std::uint8_t index = 0;
  std::optional<FecCompleted> completed;
};

// Sender-side group builder, one per path.
class FecEncoder {
 public:
  static constexpr std::uint8_t kMaxGroupSize = 32;

  explicit FecEncoder(unsigned group_size);

  std::uint8_t group_size() const { return group_size_; }
  std::uint8_t group() const { return group_; }
  std::uint8_t index() const { return index_; }
  ByteView parity() const { return parity_; }

  // Closes the open group for a packet sent without protection: its number
  // advances, and a group of more than one packet is handed out for its
  // parity frame. Nothing happens when no group is open.
  std::optional<FecCompleted> close_group();

 private:
  friend std::uint8_t fec_group_size(FecEncoder& encoder, unsigned size);
  friend FecPosition fec_accumulate(FecEncoder& encoder, ByteView packet);
  FecCompleted complete();

  std::uint8_t group_size_;
  std::uint8_t group_ = 0;
  std::uint8_t index_ = 0;
  Bytes parity_;
  Bytes completed_;  // the last handed-out parity; swapped with parity_ to reuse both buffers
};

// Sets the group size (0 becomes 1, above 32 becomes 32) and returns it.
std::uint8_t fec_group_size(FecEncoder& encoder, unsigned size);

// Adds a packet to the open group.
FecPosition fec_accumulate(FecEncoder& encoder, ByteView packet);

struct FecFrameReady {
  ByteView frame;  // a view into the send buffer
};
struct FecTooBig {
  std::optional<Bytes> reply;  // an ICMP too-big reply for the adapter, if any
};
using FecFrameOutcome = std::variant<FecFrameReady, FecTooBig>;

// Completes the kind-1 frame in the send buffer (packet after kSendHeadroom
// bytes), unless the packet exceeds the MTU or the frame the frame limit;
// then the packet is dropped and the ICMP too-big reply returned instead.
FecFrameOutcome frame_too_big_reply(Bytes& buffer, std::uint16_t mtu, std::size_t frame_limit, std::uint8_t group,
                                    std::uint8_t index);

Bytes encode_fec_parity_frame(std::uint8_t group, std::uint8_t count, ByteView parity);
// The same into a reused buffer (replacing its contents).
void encode_fec_parity_frame(Bytes& out, std::uint8_t group, std::uint8_t count, ByteView parity);

struct FecDataFrame {
  std::uint8_t group = 0;
  std::uint8_t index = 0;
  DecodedPacket packet;
};
struct FecParityFrame {
  std::uint8_t group = 0;
  std::uint8_t count = 0;
  ByteView parity;  // a view into the frame
};

std::expected<FecDataFrame, FrameError> decode_fec_data_frame(ByteView frame);
std::expected<FecParityFrame, FrameError> decode_fec_parity_frame(ByteView frame);

// A packet rebuilt from a group's parity. `packet` stays valid until the
// next call into the window.
struct FecRebuilt {
  std::uint8_t group = 0;
  std::uint8_t index = 0;
  ByteView packet;
};

// Receiver-side window of groups, one per path: a ring of at most 64
// entries in order of first sight.
//
// Two guards keep a rebuild from using data that does not belong to the
// group:
// - only packets at an index below the parity's announced count are counted
//   towards the rebuild, so a stray index can not make a group with two
//   packets missing look rebuildable;
// - entries more than kMaxBehind group numbers behind the newest group seen
//   (modular distance) are dropped, and input for such groups is ignored, so
//   that a group number returning after the 8-bit wrap starts a fresh entry
//   instead of meeting the copies of its namesake 256 groups earlier.
//   Newest advances when a group arrives 1 to 127 numbers ahead of it; 128
//   to 255 ahead counts as behind (late or reordered). 64 matches the ring:
//   an entry that far behind would be evicted by steady traffic anyway, and
//   within 64 numbers of the newest each number names one group. (Only a gap
//   of 128 or more groups with nothing at all received can still alias,
//   which 8-bit numbers cannot tell apart.)
//
// Copies live in buffers owned by the ring's entries and are reused when an
// entry is recycled, so steady traffic does not allocate.
class FecWindow {
 public:
  static constexpr std::size_t kRingSize = 64;
  static constexpr std::uint8_t kMaxBehind = 64;

  FecWindow();

  std::optional<FecRebuilt> on_data(std::uint8_t group, std::uint8_t index, ByteView packet);
  std::optional<FecRebuilt> on_parity(std::uint8_t group, std::uint8_t count, ByteView parity);

  // Entries in the ring, and their group numbers oldest first (for tests
  // and diagnostics).
  std::size_t size() const { return len_; }
  std::vector<std::uint8_t> groups() const;

 private:
  struct Slot {
    Bytes data;
    bool present = false;
  };
  struct Entry {
    std::uint8_t group = 0;
    std::vector<Slot> slots;  // capacity kept across reuse; slot_count in use
    std::size_t slot_count = 0;
    Bytes parity;
    bool parity_seen = false;  // the parity bytes are stored exactly when this is set
    std::uint8_t count = 0;
    std::uint16_t received = 0;  // up to 256 slots before a parity bounds them
    bool done = false;
  };

  Entry* lookup(std::uint8_t group);
  void prune();
  void remove_at(std::size_t pos);
  static void reset(Entry& e, std::uint8_t group);
  static void ensure_slots(Entry& e, std::size_t n);
  std::optional<FecRebuilt> try_rebuild(Entry& e);

  std::array<Entry, kRingSize> entries_;
  std::array<std::uint8_t, kRingSize> order_{};  // entry indices in use, oldest first
  std::size_t len_ = 0;
  std::array<std::uint8_t, kRingSize> free_{};  // entry indices not in use
  std::size_t free_len_ = 0;
  std::optional<std::uint8_t> newest_;
  Bytes scratch_;
};

// The group size for the measured loss over an interval, or none.
std::optional<std::uint8_t> fec_group_for_loss(std::uint64_t sent, std::uint64_t lost,
                                               std::chrono::nanoseconds current_srtt,
                                               std::chrono::nanoseconds lowest_srtt);

}  // namespace qel::core
