#pragma once
// A secret kept on disk as "dpapi:" + standard Base64 of a sealed blob:
// AES-256-GCM (a random 96-bit nonce, then the ciphertext and its tag)
// under a 32-byte key file that only its owner may read. The key file is
// created once, atomically, mode 0600; a key file that others can read or
// that another user owns is refused, so nothing is sealed or opened with it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel-core/error.hpp"

namespace qel::control {

inline constexpr std::string_view kSealedPrefix = "dpapi:";
inline constexpr std::string_view kSealKeyFileName = "seal.key";

using SealKey = std::array<std::uint8_t, 32>;

// Reads the key file, or creates it when missing (with its folder).
Result<SealKey> load_or_create_seal_key(const std::filesystem::path& key_file);
// Reads an existing key file; fails when missing or not owner-only.
Result<SealKey> load_seal_key(const std::filesystem::path& key_file);

// The stored text of a secret: "dpapi:" + Base64(nonce || ciphertext || tag).
Result<std::string> seal_text(const SealKey& key, std::string_view secret);
// The secret, or none for anything that does not open under this key.
std::optional<std::string> unseal_text(const SealKey& key, std::string_view stored);

// Seals the bytes and writes the stored text with write_file_atomically;
// nothing is written when sealing fails.
Result<void> protect_and_write(const std::filesystem::path& path, const std::filesystem::path& key_file,
                               std::string_view bytes);

}  // namespace qel::control
