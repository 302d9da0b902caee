#pragma once
// Strict Base64: the standard alphabet with padding and the URL-safe one
// without (RFC 4648 sections 4 and 5).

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

}  // namespace qel
