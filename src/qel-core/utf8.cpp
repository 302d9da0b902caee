/*
 * Checks, repairs, cuts and splits UTF-8 text. utf8_seq judges one sequence at a time; utf8_lossy
 * and utf8_valid step through the input with it, and trimming and splitting reach it through
 * decode_at. utf8_truncate looks only at continuation bits. The functions returning views point
 * into the caller's text, which must outlive them.
 */
#include "qel-core/utf8.hpp"

namespace qel {

namespace {
// Length of the valid UTF-8 sequence at p, or 0 with *bad set to the length
// of the maximal invalid subpart (at least 1).
std::size_t utf8_seq(const std::uint8_t* p, std::size_t n, std::size_t* bad) {
  // Read without a check, so n must be at least 1.
  std::uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall through to the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The second byte's range is narrowed to shut out overlong forms after E0 and surrogates
    // (U+D800 to U+DFFF) after ED.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // Likewise F0 below 90 would be overlong, and F4 above 8F would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    std::uint8_t lo_i = i == 1 ? lo : 0x80, hi_i = i == 1 ? hi : 0xBF;
    // The length test comes first so that a cut-off sequence is not read past its end. E2 82 41
    // fails at i = 2, so two bytes are bad and 41 is examined afresh.
    if (i >= n || p[i] < lo_i || p[i] > hi_i) {
      *bad = i;
      return 0;
    }
  }
  return len;
}
}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = utf8_seq(bytes.data() + i, bytes.size() - i, &bad);
    if (len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool utf8_valid(std::string_view s) {
  auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t len = utf8_seq(p + i, s.size() - i, &bad);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string_view utf8_truncate(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[max] is the first byte left out, in range because s is longer. For 61 C3 A9 and max 2, A9
  // moves end back to 1, leaving 61.
  std::size_t end = max;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

namespace {
bool is_unicode_space(std::uint32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
// Decodes the code point at s[i], returning its length (1 for invalid bytes).
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t* cp) {
  auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + i;
  std::size_t bad = 0;
  std::size_t len = utf8_seq(p, s.size() - i, &bad);
  if (!len) {
    *cp = 0xFFFD;
    return bad;
  }
  // Indexed by sequence length: E2 82 AC keeps 2, then shifts in 02 and 2C, giving 20AC.
  static constexpr std::uint8_t masks[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t c = p[0] & masks[len];
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[k] & 0x3F);
  *cp = c;
  return len;
}
}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::uint32_t c;
    std::size_t len = decode_at(s, start, &c);
    if (!is_unicode_space(c)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Finds the last character's first byte; stopping at start keeps the scan out of the part
    // already trimmed.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    std::uint32_t c;
    decode_at(s, b, &c);
    if (!is_unicode_space(c)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means no field is open, so further spaces in a run add nothing.
  std::size_t field = std::string_view::npos;
  while (i < s.size()) {
    std::uint32_t c;
    std::size_t len = decode_at(s, i, &c);
    if (is_unicode_space(c)) {
      if (field != std::string_view::npos) out.push_back(s.substr(field, i - field));
      field = std::string_view::npos;
    } else if (field == std::string_view::npos) {
      field = i;
    }
    i += len;
  }
  if (field != std::string_view::npos) out.push_back(s.substr(field));
  return out;
}

}  // namespace qel
