#pragma once
// UTF-8 text: lossy decoding, validity, cuts on character boundaries and
// Unicode white space.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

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

}  // namespace qel
