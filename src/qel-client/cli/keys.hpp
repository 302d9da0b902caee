#pragma once
// genkey and pubkey: a new identity key into a new file, and the public
// half of a key file, each printed as the TOML line a server's
// configuration takes.

#include <cstdio>
#include <filesystem>
#include <string>

#include "qel-core/error.hpp"
#include "qel-core/identity.hpp"

namespace qel::client::cli {

// public_key = "<44 characters of Base64>"
std::string public_key_line(const core::Identity& identity);

// Creates the file new with mode 0600 and prints "private key: {path}" and
// the public_key line only once the key is on disk; a failure after the
// file was created removes it, so no partial key stays.
Result<void> genkey_command(const std::filesystem::path& out, std::FILE* stdout_stream = stdout);
// For tests: the identity to write in place of a new random one.
Result<void> write_key_file(const std::filesystem::path& out, const core::Identity& identity,
                            std::FILE* stdout_stream);

Result<void> pubkey_command(const std::filesystem::path& key, std::FILE* stdout_stream = stdout);

}  // namespace qel::client::cli
