#include "qel-client/enroll/enrollment_store.hpp"

#include <algorithm>
#include <system_error>

#include <toml++/toml.h>

#include <fmt/format.h>

#include "qel-client/config/file_read.hpp"
#include "qel-core/base64.hpp"
#include "qel-core/fs.hpp"

namespace qel::client {
namespace {

// A cache is a few short lines; anything far larger is not one.
constexpr std::size_t kMaxCacheBytes = 1024 * 1024;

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

std::optional<EnrollmentOwner> owner_in(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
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

}  // namespace

EnrollmentOwner EnrollmentOwner::of(const Link& link, const core::Identity& identity) {
  return EnrollmentOwner{link.host, link.port, link.pin, identity.public_key()};
}

std::string enrollment_text(const EnrollmentCache& cache, const EnrollmentOwner& owner) {
  return cache.to_toml() + fmt::format("node = {}\nport = {}\npin = {}\ndevice_key = {}\n", toml_string(owner.host),
                                       owner.port, toml_string(base64url_encode(owner.pin)),
                                       toml_string(base64_encode(owner.device)));
}

Result<void> save_enrollment(const EnrollmentCache& cache, const EnrollmentOwner& owner,
                             const std::filesystem::path& path) {
  return core::write_file_atomically(path, enrollment_text(cache, owner), core::kSecretFileMode);
}

std::optional<EnrollmentCache> load_enrollment(const std::filesystem::path& path, const EnrollmentOwner& owner) {
  auto file = read_file_limited(path, kMaxCacheBytes);
  if (!file) return std::nullopt;
  auto cache = EnrollmentCache::from_toml(file->bytes);
  if (!cache) return std::nullopt;
  auto stored = owner_in(file->bytes);
  if (!stored || *stored != owner) return std::nullopt;
  return cache;
}

Result<void> remove_enrollment(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(core::io_error(ec).context(fmt::format("removing {}", path.string())));
  return {};
}

}  // namespace qel::client
