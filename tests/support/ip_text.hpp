/*
 * Parses literals into addresses and networks and formats lists of networks as strings, keeping
 * order and duplicates.
 */
#pragma once
// IP addresses and networks from test literals, and back to text.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qel-core/ip.hpp"

namespace qel::test {

// The parse result is dereferenced without a check, here and in addr, so the literal must be
// valid.
inline IpNetwork net(std::string_view text) { return *IpNetwork::parse(text); }
inline IpAddr addr(std::string_view text) { return *IpAddr::parse(text); }

inline std::vector<IpNetwork> nets(std::initializer_list<std::string_view> texts) {
  std::vector<IpNetwork> out;
  for (auto t : texts) out.push_back(net(t));
  return out;
}

inline std::vector<std::string> texts(const std::vector<IpNetwork>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.to_string());
  return out;
}

}  // namespace qel::test
