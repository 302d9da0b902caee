#include <algorithm>

#include "qel-core/frame.hpp"
#include "test_node/node_internal.hpp"

namespace qel::testnode {

Bytes swap_datagram_addresses(ByteView datagram) {
  Bytes out(datagram.begin(), datagram.end());
  auto decoded = core::decode_data_frame(datagram);
  if (!decoded) return out;
  // Swapping the two addresses keeps every checksum valid: the IPv4 header
  // sum and the transport pseudo-header sums only add the words up.
  const std::size_t at = static_cast<std::size_t>(decoded->packet.data() - datagram.data());
  const std::size_t src = decoded->is_ipv6 ? 8 : 12;
  const std::size_t len = decoded->is_ipv6 ? 16 : 4;
  std::swap_ranges(out.begin() + static_cast<std::ptrdiff_t>(at + src),
                   out.begin() + static_cast<std::ptrdiff_t>(at + src + len),
                   out.begin() + static_cast<std::ptrdiff_t>(at + src + len));
  return out;
}

}  // namespace qel::testnode
