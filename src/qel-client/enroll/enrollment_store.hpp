#pragma once
// The enrollment cache as runs use it: the grant in "enrollment.toml" (the
// record's three lines, nothing else), and beside it, in
// "enrollment-owner.toml", whom it was granted to and by whom (the node's
// host and port, its key pin and this device's public key) and which grant
// it describes (a digest of the grant file's text).
//
// The owner file exists because a node that already knows this device
// under other addresses would take a session built from another node's
// grant and drop its traffic as spoofed: a device that switches back and
// forth between two links would be connected and cut off. A grant whose
// owner file names someone else is no cache; a grant without an owner file,
// or whose owner file describes another grant (written by hand or by
// another program), is offered to any node, and a node
// that does not know the device turns the session away, which the runs
// repair by enrolling again. Both files are written atomically, readable by
// their owner only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel-client/config/enrollment_cache.hpp"
#include "qel-records/link.hpp"
#include "qel-core/error.hpp"
#include "qel-core/identity.hpp"

namespace qel::client {

inline constexpr std::string_view kEnrollmentFileName = "enrollment.toml";
inline constexpr std::string_view kEnrollmentOwnerFileName = "enrollment-owner.toml";

// Whom a grant belongs to.
struct EnrollmentOwner {
  std::string host;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 32> pin{};
  core::PublicKey device{};

  static EnrollmentOwner of(const records::Link& link, const core::Identity& identity);
  friend bool operator==(const EnrollmentOwner&, const EnrollmentOwner&) = default;
};

// The owner file of the cache at `path` (in the same folder).
std::filesystem::path enrollment_owner_path(const std::filesystem::path& path);

// The owner file's text: "node", "port", "pin", "device_key" and "grant"
// (the digest of `grant_text`, the grant file's text).
std::string enrollment_owner_text(const EnrollmentOwner& owner, std::string_view grant_text);

// Writes the grant's three lines to `path` and its owner beside it. Both old
// files go first, then the owner, then the grant, so an interrupted save
// never leaves a grant under another's name or without its owner. Errors:
// the remover's or the writer's, naming the file.
Result<void> save_enrollment(const EnrollmentCache& cache, const EnrollmentOwner& owner,
                             const std::filesystem::path& path);

// The grant in the file, read as any cache is (other keys ignored); none
// for a missing, damaged, oversized or address-less file, and when an owner
// is on record (the owner file of this grant, or the owner keys that files
// of earlier versions carried inline) that is not `owner`, or an owner file
// cannot be read.
std::optional<EnrollmentCache> load_enrollment(const std::filesystem::path& path, const EnrollmentOwner& owner);

// Deletes the grant and its owner file; missing files are no failure.
Result<void> remove_enrollment(const std::filesystem::path& path);

}  // namespace qel::client
