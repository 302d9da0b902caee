/*
 * Builds the QPACK field section of an extended CONNECT request. connect_field_section() appends
 * the fields in order to one buffer, using static table references where an entry fits and
 * Huffman-coded literals elsewhere. Each index and string length passes through put_prefixed(),
 * and each string through huffman_encode(). Without the dynamic table the section depends on no
 * encoder state, so the functions keep nothing between calls.
 */
#include "qel-transport/http3/field_section.hpp"

#include <array>
#include <cstdint>

namespace qel::transport::http3 {
namespace {

// The code sits in the low `length` bits of `bits`, to be sent from its most significant bit down.
struct Code {
  std::uint32_t bits;
  std::uint8_t length;
};

// RFC 7541 Appendix B, one entry per byte value (EOS is only ever padding).
constexpr std::array<Code, 256> kHuffman{{
    {0x1ff8, 13}, {0x7fffd8, 23}, {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28}, {0xfffffe5, 28},
    {0xfffffe6, 28}, {0xfffffe7, 28}, {0xfffffe8, 28}, {0xffffea, 24}, {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28}, {0xfffffee, 28},
    {0xfffffef, 28}, {0xffffff0, 28}, {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28}, {0xffffff5, 28}, {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28}, {0xffffff9, 28},
    {0xffffffa, 28}, {0xffffffb, 28}, {0x14, 6}, {0x3f8, 10}, {0x3f9, 10}, {0xffa, 12},
    {0x1ff9, 13}, {0x15, 6}, {0xf8, 8}, {0x7fa, 11}, {0x3fa, 10}, {0x3fb, 10},
    {0xf9, 8}, {0x7fb, 11}, {0xfa, 8}, {0x16, 6}, {0x17, 6}, {0x18, 6},
    {0x0, 5}, {0x1, 5}, {0x2, 5}, {0x19, 6}, {0x1a, 6}, {0x1b, 6},
    {0x1c, 6}, {0x1d, 6}, {0x1e, 6}, {0x1f, 6}, {0x5c, 7}, {0xfb, 8},
    {0x7ffc, 15}, {0x20, 6}, {0xffb, 12}, {0x3fc, 10}, {0x1ffa, 13}, {0x21, 6},
    {0x5d, 7}, {0x5e, 7}, {0x5f, 7}, {0x60, 7}, {0x61, 7}, {0x62, 7},
    {0x63, 7}, {0x64, 7}, {0x65, 7}, {0x66, 7}, {0x67, 7}, {0x68, 7},
    {0x69, 7}, {0x6a, 7}, {0x6b, 7}, {0x6c, 7}, {0x6d, 7}, {0x6e, 7},
    {0x6f, 7}, {0x70, 7}, {0x71, 7}, {0x72, 7}, {0xfc, 8}, {0x73, 7},
    {0xfd, 8}, {0x1ffb, 13}, {0x7fff0, 19}, {0x1ffc, 13}, {0x3ffc, 14}, {0x22, 6},
    {0x7ffd, 15}, {0x3, 5}, {0x23, 6}, {0x4, 5}, {0x24, 6}, {0x5, 5},
    {0x25, 6}, {0x26, 6}, {0x27, 6}, {0x6, 5}, {0x74, 7}, {0x75, 7},
    {0x28, 6}, {0x29, 6}, {0x2a, 6}, {0x7, 5}, {0x2b, 6}, {0x76, 7},
    {0x2c, 6}, {0x8, 5}, {0x9, 5}, {0x2d, 6}, {0x77, 7}, {0x78, 7},
    {0x79, 7}, {0x7a, 7}, {0x7b, 7}, {0x7ffe, 15}, {0x7fc, 11}, {0x3ffd, 14},
    {0x1ffd, 13}, {0xffffffc, 28}, {0xfffe6, 20}, {0x3fffd2, 22}, {0xfffe7, 20}, {0xfffe8, 20},
    {0x3fffd3, 22}, {0x3fffd4, 22}, {0x3fffd5, 22}, {0x7fffd9, 23}, {0x3fffd6, 22}, {0x7fffda, 23},
    {0x7fffdb, 23}, {0x7fffdc, 23}, {0x7fffdd, 23}, {0x7fffde, 23}, {0xffffeb, 24}, {0x7fffdf, 23},
    {0xffffec, 24}, {0xffffed, 24}, {0x3fffd7, 22}, {0x7fffe0, 23}, {0xffffee, 24}, {0x7fffe1, 23},
    {0x7fffe2, 23}, {0x7fffe3, 23}, {0x7fffe4, 23}, {0x1fffdc, 21}, {0x3fffd8, 22}, {0x7fffe5, 23},
    {0x3fffd9, 22}, {0x7fffe6, 23}, {0x7fffe7, 23}, {0xffffef, 24}, {0x3fffda, 22}, {0x1fffdd, 21},
    {0xfffe9, 20}, {0x3fffdb, 22}, {0x3fffdc, 22}, {0x7fffe8, 23}, {0x7fffe9, 23}, {0x1fffde, 21},
    {0x7fffea, 23}, {0x3fffdd, 22}, {0x3fffde, 22}, {0xfffff0, 24}, {0x1fffdf, 21}, {0x3fffdf, 22},
    {0x7fffeb, 23}, {0x7fffec, 23}, {0x1fffe0, 21}, {0x1fffe1, 21}, {0x3fffe0, 22}, {0x1fffe2, 21},
    {0x7fffed, 23}, {0x3fffe1, 22}, {0x7fffee, 23}, {0x7fffef, 23}, {0xfffea, 20}, {0x3fffe2, 22},
    {0x3fffe3, 22}, {0x3fffe4, 22}, {0x7ffff0, 23}, {0x3fffe5, 22}, {0x3fffe6, 22}, {0x7ffff1, 23},
    {0x3ffffe0, 26}, {0x3ffffe1, 26}, {0xfffeb, 20}, {0x7fff1, 19}, {0x3fffe7, 22}, {0x7ffff2, 23},
    {0x3fffe8, 22}, {0x1ffffec, 25}, {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26}, {0x7ffffde, 27},
    {0x7ffffdf, 27}, {0x3ffffe5, 26}, {0xfffff1, 24}, {0x1ffffed, 25}, {0x7fff2, 19}, {0x1fffe3, 21},
    {0x3ffffe6, 26}, {0x7ffffe0, 27}, {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27}, {0xfffff2, 24},
    {0x1fffe4, 21}, {0x1fffe5, 21}, {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28}, {0x7ffffe3, 27},
    {0x7ffffe4, 27}, {0x7ffffe5, 27}, {0xfffec, 20}, {0xfffff3, 24}, {0xfffed, 20}, {0x1fffe6, 21},
    {0x3fffe9, 22}, {0x1fffe7, 21}, {0x1fffe8, 21}, {0x7ffff3, 23}, {0x3fffea, 22}, {0x3fffeb, 22},
    {0x1ffffee, 25}, {0x1ffffef, 25}, {0xfffff4, 24}, {0xfffff5, 24}, {0x3ffffea, 26}, {0x7ffff4, 23},
    {0x3ffffeb, 26}, {0x7ffffe6, 27}, {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27}, {0x7ffffe8, 27},
    {0x7ffffe9, 27}, {0x7ffffea, 27}, {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27}, {0x7ffffed, 27},
    {0x7ffffee, 27}, {0x7ffffef, 27}, {0x7fffff0, 27}, {0x3ffffee, 26},
}};

// RFC 9204 4.1.1: an integer with an N-bit prefix; `first` holds the bits
// above the prefix.
void put_prefixed(std::uint64_t value, unsigned prefix_bits, std::uint8_t first, Bytes& out) {
  // `first` must have its low `prefix_bits` bits clear, because the value is OR-ed into them. A
  // prefix of all ones means that more bytes follow, so a value equal to max already takes the
  // long form. With 7 bits, 300 leaves 173 after max is taken off, written as 0xad 0x01.
  const std::uint64_t max = (std::uint64_t{1} << prefix_bits) - 1;
  if (value < max) {
    out.push_back(static_cast<std::uint8_t>(first | value));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  // Written even when zero, because a reader that saw the all-ones prefix expects at least one
  // more byte: 15 with a 4-bit prefix ends in 0x00.
  out.push_back(static_cast<std::uint8_t>(value));
}

// A Huffman-coded string literal whose length has an N-bit prefix with the
// H bit just above it.
void put_string(std::string_view text, unsigned prefix_bits, std::uint8_t first, Bytes& out) {
  // Encoded first because the length counts coded bytes, not characters. ":protocol" has 9
  // characters but takes 50 bits, or 7 bytes; with a 3-bit prefix that length already needs a
  // second byte, giving 0x2f 0x00.
  const Bytes coded = huffman_encode(text);
  put_prefixed(coded.size(), prefix_bits, static_cast<std::uint8_t>(first | (1u << prefix_bits)), out);
  out.insert(out.end(), coded.begin(), coded.end());
}

// Static table indices (RFC 9204 Appendix A).
constexpr std::uint8_t kStaticAuthority = 0;
constexpr std::uint8_t kStaticPath = 1;
// This entry and the next hold a complete field, so the index alone is sent. Entries 0 and 1 are
// used for their names, with the value sent as a literal.
constexpr std::uint8_t kStaticMethodConnect = 15;
constexpr std::uint8_t kStaticSchemeHttps = 23;

// The top two bits mark an indexed line and the static table. Index 15 becomes 0xcf and 23 becomes
// 0xd7; indices below 63 take one byte.
void put_indexed_static(std::uint8_t index, Bytes& out) { put_prefixed(index, 6, 0xc0, out); }

// Literal field line with a static name reference, never indexed bit clear.
void put_static_name(std::uint8_t index, std::string_view value, Bytes& out) {
  // 0x50 marks a literal with a name reference into the static table; index 1 gives 0x51.
  put_prefixed(index, 4, 0x50, out);
  put_string(value, 7, 0x00, out);
}

// Literal field line with a literal name.
void put_literal(std::string_view name, std::string_view value, Bytes& out) {
  // 0x20 marks a literal name, whose length shares the first byte through a 3-bit prefix. The
  // value starts on a new byte and so has a 7-bit one.
  put_string(name, 3, 0x20, out);
  put_string(value, 7, 0x00, out);
}

}  // namespace

// Packs the codes without gaps, most significant bit first. "/a" is 011000 then 00011, which gives
// 0x60 and, after padding, 0x7f. Empty text gives no bytes.
Bytes huffman_encode(std::string_view text) {
  Bytes out;
  std::uint64_t acc = 0;
  unsigned pending = 0;  // bits in acc not yet written
  for (char ch : text) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be a negative
    // index.
    const Code c = kHuffman[static_cast<std::uint8_t>(ch)];
    // Fewer than 8 bits are pending here and a code has at most 30, so the unwritten bits always
    // fit. Bits already written stay above them and are cut off by the casts to one byte.
    acc = (acc << c.length) | c.bits;
    pending += c.length;
    while (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> pending));
    }
  }
  // The last byte is filled with ones, the start of the EOS code, which a decoder accepts as
  // padding; zeros could be read as a symbol or rejected.
  if (pending > 0) out.push_back(static_cast<std::uint8_t>((acc << (8 - pending)) | (0xffu >> pending)));
  return out;
}

// The result is the field section alone, so the caller has to add the HTTP/3 frame header. Names
// starting with a colon must come before ordinary fields, so a regular header belongs after
// ":protocol". Extended CONNECT needs the scheme and path, which a plain CONNECT leaves out. The
// output starts 0x00 0x00 0xcf 0xd7 0x50.
Bytes connect_field_section(std::string_view authority, std::string_view path, std::string_view protocol) {
  Bytes out{0x00, 0x00};  // Required Insert Count 0, Base 0: no dynamic table
  put_indexed_static(kStaticMethodConnect, out);
  put_indexed_static(kStaticSchemeHttps, out);
  put_static_name(kStaticAuthority, authority, out);
  put_static_name(kStaticPath, path, out);
  put_literal(":protocol", protocol, out);
  return out;
}

}  // namespace qel::transport::http3
