#include "qel-client/enroll/enrollment_store.hpp"

#include <algorithm>
#include <system_error>

#include <gnutls/crypto.h>
#include <toml++/toml.h>

#include <fmt/format.h>

#include "qel-client/config/file_read.hpp"
#include "qel-core/base64.hpp"
#include "qel-core/fs.hpp"

namespace qel::client {
namespace {

// A cache is a few short lines; anything far larger is not one.
constexpr std::size_t kMaxCacheBytes = 1024 * 1024;

constexpr std::array<std::string_view, 4> kOwnerKeys{"node", "port", "pin", "device_key"};

// The grant an owner file belongs to: the SHA-256 of the grant file's text.
std::string grant_digest(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  (void)gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest.data());
  return base64url_encode(digest);
}

// A TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::optional<toml::table> parse_table(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::optional<EnrollmentOwner> owner_in(const toml::table& doc) {
  auto host = doc["node"].value<std::string>();
  auto port = doc["port"].value<std::int64_t>();
  auto pin = doc["pin"].value<std::string>();
  auto device = doc["device_key"].value<std::string>();
  if (!host || !port || !pin || !device || *port < 0 || *port > 65535) return std::nullopt;
  auto pin_bytes = base64url_decode(*pin);
  auto device_bytes = base64_decode(*device);
  EnrollmentOwner owner;
  if (!pin_bytes || pin_bytes->size() != owner.pin.size()) return std::nullopt;
  if (!device_bytes || device_bytes->size() != owner.device.size()) return std::nullopt;
  owner.host = std::move(*host);
  owner.port = static_cast<std::uint16_t>(*port);
  std::copy(pin_bytes->begin(), pin_bytes->end(), owner.pin.begin());
  std::copy(device_bytes->begin(), device_bytes->end(), owner.device.begin());
  return owner;
}

Result<void> remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(core::io_error(ec).context(fmt::format("removing {}", path.string())));
  return {};
}

// Whether the grant in `text` may be offered to `owner`: its owner file
// names `owner`, or there is no owner on record at all. An owner file that
// describes another grant (a grant placed by hand over an older one) is no
// record of this grant's owner; one that cannot be read may be, so it
// offers nothing.
bool offered_to(const std::filesystem::path& path, std::string_view text, const EnrollmentOwner& owner) {
  std::error_code ec;
  const auto owner_path = enrollment_owner_path(path);
  if (std::filesystem::exists(owner_path, ec) || ec) {
    auto file = read_file_limited(owner_path, kMaxCacheBytes);
    auto doc = file ? parse_table(file->bytes) : std::nullopt;
    auto grant = doc ? (*doc)["grant"].value<std::string>() : std::nullopt;
    auto stored = doc ? owner_in(*doc) : std::nullopt;
    if (!grant || !stored) return false;
    if (*grant == grant_digest(text)) return *stored == owner;
  }
  // Files of earlier versions carried the owner inline.
  auto doc = parse_table(text);
  if (!doc) return false;
  if (std::none_of(kOwnerKeys.begin(), kOwnerKeys.end(), [&](std::string_view k) { return doc->contains(k); }))
    return true;
  auto stored = owner_in(*doc);
  return stored && *stored == owner;
}

}  // namespace

EnrollmentOwner EnrollmentOwner::of(const records::Link& link, const core::Identity& identity) {
  return EnrollmentOwner{link.host, link.port, link.pin, identity.public_key()};
}

std::filesystem::path enrollment_owner_path(const std::filesystem::path& path) {
  return path.parent_path() / kEnrollmentOwnerFileName;
}

std::string enrollment_owner_text(const EnrollmentOwner& owner, std::string_view grant_text) {
  return fmt::format("node = {}\nport = {}\npin = {}\ndevice_key = {}\ngrant = {}\n", toml_string(owner.host),
                     owner.port, toml_string(base64url_encode(owner.pin)), toml_string(base64_encode(owner.device)),
                     toml_string(grant_digest(grant_text)));
}

Result<void> save_enrollment(const EnrollmentCache& cache, const EnrollmentOwner& owner,
                             const std::filesystem::path& path) {
  // Both go first and the owner is written before its grant: a save that
  // stops anywhere leaves no grant, or a grant with its true owner.
  if (auto removed = remove_enrollment(path); !removed) return removed;
  const std::string text = cache.to_toml();
  if (auto saved = core::write_file_atomically(enrollment_owner_path(path), enrollment_owner_text(owner, text),
                                               core::kSecretFileMode);
      !saved)
    return saved;
  return core::write_file_atomically(path, text, core::kSecretFileMode);
}

std::optional<EnrollmentCache> load_enrollment(const std::filesystem::path& path, const EnrollmentOwner& owner) {
  auto file = read_file_limited(path, kMaxCacheBytes);
  if (!file) return std::nullopt;
  auto cache = EnrollmentCache::from_toml(file->bytes);
  if (!cache || !offered_to(path, file->bytes, owner)) return std::nullopt;
  return cache;
}

Result<void> remove_enrollment(const std::filesystem::path& path) {
  // The owner stays while the grant does: a grant left without one would be
  // offered to any node.
  if (auto removed = remove_file(path); !removed) return removed;
  return remove_file(enrollment_owner_path(path));
}

}  // namespace qel::client
