#include "qel-core/decimal.hpp"

namespace qel {

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max, DecimalSyntax syntax) {
  if (syntax.plus_sign && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > syntax.max_digits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before the step, so that long runs of digits cannot wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace qel
