#pragma once
// The enrollment cache as runs use it ("enrollment.toml" in the state
// folder): the grant, and beside it whom it was granted to and by whom
// (the node's host and port, its key pin and this device's public key). A
// grant read back for another node, pin or device key is no cache, so one
// node's grant is never offered to another. The file is written whole and
// atomically, readable by its owner only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "qel-client/config/enrollment_cache.hpp"
#include "qel-records/link.hpp"
#include "qel-core/error.hpp"
#include "qel-core/identity.hpp"

namespace qel::client {

inline constexpr std::string_view kEnrollmentFileName = "enrollment.toml";

// Whom a grant belongs to.
struct EnrollmentOwner {
  std::string host;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 32> pin{};
  core::PublicKey device{};

  static EnrollmentOwner of(const Link& link, const core::Identity& identity);
  friend bool operator==(const EnrollmentOwner&, const EnrollmentOwner&) = default;
};

// The record's three lines, then the owner's "node", "pin" and "device".
std::string enrollment_text(const EnrollmentCache& cache, const EnrollmentOwner& owner);

// Writes the grant with its owner through the atomic writer (mode 0600).
// Errors: the writer's, naming the file.
Result<void> save_enrollment(const EnrollmentCache& cache, const EnrollmentOwner& owner,
                             const std::filesystem::path& path);

// The grant in the file when it belongs to `owner`; none for a missing,
// damaged or address-less file, and for one without an owner or with
// another one (a file written before owners were kept included).
std::optional<EnrollmentCache> load_enrollment(const std::filesystem::path& path, const EnrollmentOwner& owner);

// Deletes the file; a missing file is no failure.
Result<void> remove_enrollment(const std::filesystem::path& path);

}  // namespace qel::client
