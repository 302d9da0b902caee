#include "qel-platform/routes.hpp"

namespace qel::platform {

std::vector<IpNetwork> normalize_prefixes(const IpNetwork& network) {
  if (network.prefix_len() == 0) {
    IpAddr low = IpAddr::unspecified(network.family());
    IpAddr high = network.is_v4() ? IpAddr::v4(0x80000000u) : IpAddr::v6(static_cast<unsigned __int128>(1) << 127);
    return {*IpNetwork::make(low, 1), *IpNetwork::make(high, 1)};
  }
  return {network.network()};
}

}  // namespace qel::platform
