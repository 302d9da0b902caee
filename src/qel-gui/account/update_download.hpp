#pragma once
// Fetching an update: the installer streamed into a private folder, its
// size bounded, its SHA-256 compared with the release's, and a detached
// Ed25519 signature by the publisher's key checked before the file gets its
// final name. Only https addresses are followed (plain http to a loopback
// host when the options allow it, for tests), redirects included.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qel-core/error.hpp"
#include "qel-gui/account/event.hpp"

namespace qel::gui {

using PublisherKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxInstallerBytes = std::size_t{512} << 20;
inline constexpr auto kInstallerTimeLimit = std::chrono::seconds(900);
inline constexpr auto kSignatureTimeLimit = std::chrono::seconds(15);
inline constexpr int kMaxRedirects = 10;

// The key this build was given (none when built without one).
std::optional<PublisherKey> built_in_publisher_key();
// All-zero and small-order keys verify forged signatures: never used.
bool usable_publisher_key(const PublisherKey& key);

struct UpdateOptions {
  std::optional<PublisherKey> publisher_key = built_in_publisher_key();
  std::size_t max_bytes = kMaxInstallerBytes;
  bool allow_loopback_http = false;
};

// ".sig" before the first "?" or "#", else at the end.
std::string release_signature_url(std::string_view url);
// The trimmed text, strict standard Base64 of exactly 64 bytes, valid for
// the bytes under the key; false without a usable key.
bool verify_release_signature(std::span<const std::uint8_t> bytes, std::string_view signature,
                              const std::optional<PublisherKey>& key);
// Letters, digits, "-", "." and "_" of the address's last path part; none
// when nothing (or only dots) is left.
std::optional<std::string> update_file_name(std::string_view url);
// https, or http to a loopback host when allowed.
bool update_url_allowed(std::string_view url, bool allow_loopback_http);
// "QEL-update-<uid>" under the temporary folder: created 0700, and used
// only when it is a real folder (no symlink) owned by this user with no
// access for others.
Result<std::filesystem::path> private_update_folder(const std::filesystem::path& temp_root);

// The installer's full path, or the failure's text.
boost::asio::awaitable<std::expected<std::string, std::string>> download_update(control::ControlPlane& control,
                                                                                Release release,
                                                                                std::filesystem::path folder,
                                                                                UpdateOptions options);
boost::asio::awaitable<void> download_update_task(AccountTaskContext ctx, Release release, std::filesystem::path temp_root,
                                                  UpdateOptions options = {});

}  // namespace qel::gui
