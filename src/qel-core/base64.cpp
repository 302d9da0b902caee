/*
 * Converts between bytes and Base64 text through one encoder and one decoder, each parameterised
 * by alphabet. Three bytes become four 6-bit symbols, and a shorter tail becomes two or three. The
 * decoder works on unpadded symbols, so the padded variant checks the length and strips the
 * padding first. Bad input yields nullopt, while empty input decodes to an empty vector.
 */
#include "qel-core/base64.hpp"

#include <array>

namespace qel {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of an alphabet, indexed by byte value; -1 marks a byte outside it, including '='.
constexpr std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

std::string encode(std::span<const std::uint8_t> d, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve 8 characters; unpadded output may use fewer.
  out.reserve((d.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{d[i]} << 16) | (std::uint32_t{d[i + 1]} << 8) | d[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = d.size() - i;
  // The missing low bits are zero: the byte 0xFF gives symbols 63 and 48.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{d[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{d[i]} << 16) | (std::uint32_t{d[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded symbols; a final group of 2 or 3 symbols must have its
// unused bits zero; a final group of 1 symbol is invalid.
std::optional<std::vector<std::uint8_t>> decode_symbols(std::string_view s, const std::array<std::int8_t, 256>& t) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int n = 0;
  for (char c : s) {
    // The cast keeps the index within 0 to 255 where char is signed.
    auto v = t[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  // Two symbols carry 12 bits, 8 of them data: 63 and 48 give 0xFF0, hence 0xFF, while 63 and 49
  // give 0xFF1 and are refused.
  if (n == 2) {
    if (acc & 0x0f) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (n == 3) {
    if (acc & 0x03) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStd, true); }
std::string base64url_encode(std::span<const std::uint8_t> data) { return encode(data, kUrl, false); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Strips at most two; a third '=' stays in the text and fails the table lookup.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_symbols(text.substr(0, text.size() - pad), kStdTable);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode_symbols(text, kUrlTable);
}

}  // namespace qel
