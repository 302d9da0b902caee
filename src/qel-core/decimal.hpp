#pragma once
// Unsigned decimal numbers in text, the one parser behind port numbers,
// prefix lengths, scope ids and the numbers in tool output.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace qel {

struct DecimalSyntax {
  // A leading "+" is taken, as integer fields of most formats allow.
  bool plus_sign = false;
  // More digits than this are refused even when the value would fit: IP text
  // bounds its parts by their digit count (leading zeros included).
  std::size_t max_digits = std::numeric_limits<std::size_t>::max();
};

// Digits only (after the optional sign), at least one, value at most max.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max, DecimalSyntax syntax = {});

// A number field as most tools and formats write it: an optional "+", any
// number of digits, fitting in 32 bits.
inline std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  auto v = parse_decimal(text, std::numeric_limits<std::uint32_t>::max(), {.plus_sign = true});
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace qel
