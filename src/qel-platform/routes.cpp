#include "qel-platform/routes.hpp"

#include <charconv>

namespace qel::platform {

std::vector<IpNetwork> normalize_prefixes(const IpNetwork& network) {
  if (network.prefix_len() == 0) {
    IpAddr low = IpAddr::unspecified(network.family());
    IpAddr high = network.is_v4() ? IpAddr::v4(0x80000000u) : IpAddr::v6(static_cast<unsigned __int128>(1) << 127);
    return {*IpNetwork::make(low, 1), *IpNetwork::make(high, 1)};
  }
  return {network.network()};
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace qel::platform
