#pragma once
// The cached enrollment ("enrollment.toml"): the tunnel addresses, routes
// and feature bits a node assigned, kept so a later connection can reuse
// them. Loading never fails: anything unreadable means there is no cache.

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
  // None for anything that is not a usable cache (see load_enrollment).
  static std::optional<EnrollmentCache> from_toml(std::string_view text);

  friend bool operator==(const EnrollmentCache&, const EnrollmentCache&) = default;
};

// Writes the record's text through the atomic file writer.
Result<void> save_enrollment(const EnrollmentCache& cache, const std::filesystem::path& path);

// The cache in the file, or none: missing or unreadable file, bad TOML,
// missing addresses or routes, a wrong type, an empty address list.
std::optional<EnrollmentCache> load_enrollment(const std::filesystem::path& path);

}  // namespace qel::client
