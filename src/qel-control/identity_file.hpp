#pragma once
// The device identity kept in "identity.key": one line of standard Base64
// over the identity's PKCS#8 document.

#include <filesystem>
#include <string_view>

#include "qel-core/error.hpp"
#include "qel-core/identity.hpp"

namespace qel::control {

inline constexpr std::string_view kIdentityFileName = "identity.key";

// Reads the identity in folder/"identity.key", or creates the folder (mode
// 0700 for what is missing) and a new random identity there. A new key
// file appears whole or not at all, mode 0600, and never replaces a key
// that another process wrote meanwhile.
Result<core::Identity> load_or_create_identity(const std::filesystem::path& folder);

// Creates path with the bytes through a temporary file in the same folder
// linked into place: fails if path exists, leaves nothing half-written.
Result<void> create_file_exclusively(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

}  // namespace qel::control
