#pragma once
// Text helpers: Base64 (strict), lossy UTF-8 decoding, character-boundary cuts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string base64_encode(std::span<const std::uint8_t> data);
// Strict: length a multiple of 4, padding only at the end, unused bits zero,
// no white space.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe alphabet without padding (RFC 4648 section 5).
std::string base64url_encode(std::span<const std::uint8_t> data);
// Strict: padding refused, unused trailing bits must be zero.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
inline std::string utf8_lossy(std::string_view s) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
bool utf8_valid(std::string_view s);

// Longest prefix of at most max bytes that ends on a character boundary of
// valid UTF-8 text.
std::string_view utf8_truncate(std::string_view s, std::size_t max);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);
// Trims ASCII white space at both ends.
std::string_view trim_ascii(std::string_view s);

std::string hex_lower(std::span<const std::uint8_t> data);

}  // namespace qel
