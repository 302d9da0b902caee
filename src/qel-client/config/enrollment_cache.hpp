#pragma once
// The cached enrollment ("enrollment.toml"): the tunnel addresses, routes
// and feature bits a node assigned, kept so a later connection can reuse
// them. Reading never fails: anything unusable means there is no cache.
// The file itself is kept by the enrollment store (enroll/enrollment_store).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"

namespace qel::client {

struct EnrollmentCache {
  // Host bits kept: these are interface addresses such as a /32 or /128.
  std::vector<IpNetwork> addresses;
  std::vector<IpNetwork> routes;
  std::uint64_t features = 0;

  // Exactly three lines: addresses, routes, features.
  std::string to_toml() const;
  // None for anything that is not a usable cache: bad TOML or UTF-8,
  // missing addresses or routes, a wrong type, an empty address list.
  static std::optional<EnrollmentCache> from_toml(std::string_view text);

  friend bool operator==(const EnrollmentCache&, const EnrollmentCache&) = default;
};

}  // namespace qel::client
