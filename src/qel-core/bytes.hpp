#pragma once
// Byte reading and writing in network order, and QUIC variable-length
// integers (RFC 9000 section 16).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;

// Encoded length announced by the first byte of a varint.
constexpr std::size_t varint_len_from_first(std::uint8_t first) { return std::size_t{1} << (first >> 6); }

// Shortest encoded length of a value (values above kVarintMax are clamped).
constexpr std::size_t varint_len(std::uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (std::uint64_t{1} << 30)) return 4;
  return 8;
}

// Reads from a view; every read is bounds-checked and returns nothing when
// the bytes run out, leaving the cursor where it was.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  ByteView rest() const { return data_.subspan(pos_); }

  std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<std::uint16_t> u16() {
    if (remaining() < 2) return std::nullopt;
    std::uint16_t v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> u32() { return uint_n<std::uint32_t>(4); }
  std::optional<std::uint64_t> u64() { return uint_n<std::uint64_t>(8); }

  std::optional<ByteView> bytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  bool skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

  // Any of the four lengths is accepted for any value.
  std::optional<std::uint64_t> varint() {
    if (remaining() < 1) return std::nullopt;
    std::size_t len = varint_len_from_first(data_[pos_]);
    if (remaining() < len) return std::nullopt;
    std::uint64_t v = data_[pos_] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += len;
    return v;
  }

 private:
  template <class T>
  std::optional<T> uint_n(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    T v = 0;
    for (std::size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += n;
    return v;
  }

  ByteView data_;
  std::size_t pos_ = 0;
};

// Appends to a growable buffer.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) { uint_n(v, 4); }
  void u64(std::uint64_t v) { uint_n(v, 8); }
  void bytes(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
  void bytes(std::string_view v) { out_.insert(out_.end(), v.begin(), v.end()); }
  void zeros(std::size_t n) { out_.resize(out_.size() + n, 0); }

  // Shortest form; values above 2^62 - 1 are clamped to it.
  void varint(std::uint64_t v) {
    if (v > kVarintMax) v = kVarintMax;
    switch (varint_len(v)) {
      case 1: out_.push_back(static_cast<std::uint8_t>(v)); break;
      case 2: u16(static_cast<std::uint16_t>(v | 0x4000)); break;
      case 4: u32(static_cast<std::uint32_t>(v | 0x80000000u)); break;
      default: u64(v | 0xC000000000000000ull); break;
    }
  }

  Bytes& buffer() { return out_; }

 private:
  void uint_n(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes& out_;
};

inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace qel
