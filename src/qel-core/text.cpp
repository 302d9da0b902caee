/*
 * Trims, hex-encodes and quotes text. Trimming returns a view into the caller's bytes, while the
 * others build strings, with quoted_text running append_quoted on an empty one.
 */
#include "qel-core/text.hpp"

#include <fmt/format.h>

namespace qel {

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    // High half first: 0x3A gives "3a".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  // Unsigned, because as negative chars the bytes from 0x80 up would pass the test below 0x20 and
  // be escaped; this way UTF-8 sequences go through unchanged.
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string quoted_text(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace qel
