#include "qel-core/text.hpp"

#include <array>

namespace qel {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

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
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_symbols(text.substr(0, text.size() - pad), kStdTable);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode_symbols(text, kUrlTable);
}

namespace {
// Length of the valid UTF-8 sequence at p, or 0 with *bad set to the length
// of the maximal invalid subpart (at least 1).
std::size_t utf8_seq(const std::uint8_t* p, std::size_t n, std::size_t* bad) {
  std::uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    std::uint8_t lo_i = i == 1 ? lo : 0x80, hi_i = i == 1 ? hi : 0xBF;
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
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace qel
