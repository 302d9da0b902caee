/*
 * Reads dotted version texts into lists of numbers and compares those, so 1.10 ranks above 1.9,
 * which a text comparison would reverse.
 */
#include "qel-gui/connection/version.hpp"

#include <algorithm>

#include "qel-core/utf8.hpp"

namespace qel::gui {

namespace {

std::optional<std::uint32_t> number(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is tested after each digit, so the 64-bit n cannot wrap; 4294967296 is refused.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::optional<std::vector<std::uint32_t>> version_parts(std::string_view text) {
  text = trim_unicode(text);
  std::vector<std::uint32_t> out;
  for (;;) {
    auto dot = text.find('.');
    // Without a further dot this takes the whole rest. "1..2" and "1." fail on their empty part.
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

bool compare_versions(std::string_view a, std::string_view b) {
  auto pa = version_parts(a);
  auto pb = version_parts(b);
  if (!pa || !pb) return false;
  // The operands are swapped to ask whether b comes before a.
  return std::lexicographical_compare(pb->begin(), pb->end(), pa->begin(), pa->end());
}

}  // namespace qel::gui
