#pragma once
// File-system helpers for state and settings files.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "qel-core/error.hpp"

namespace qel::core {

// Writes the whole file through a temporary file in the same folder
// (mode 0600 unless told otherwise, synced) renamed over the target, then
// syncs the folder.
// Readers see the old content or the new, never a part. On failure the old
// file is left as it was and the temporary file is removed.
// Errors carry a std::error_code as their typed root and name the file:
// "writing {path}: {system text} (os error {n})". A path without a file
// name fails with std::errc::invalid_argument and "no file name".
inline constexpr unsigned kSecretFileMode = 0600;
qel::Result<void> write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        unsigned mode = kSecretFileMode);
qel::Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text,
                                        unsigned mode = kSecretFileMode);

// Name of the temporary file for a target: "." + file name + "." + process
// id + "-" + counter + ".tmp", in the target's folder; the file name part is
// cut short when the whole would pass kMaxFileNameBytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::uint64_t pid, std::uint32_t counter);
// The counter the next call of write_file_atomically will use (process-wide,
// raised by one per call, wrapping).
std::uint32_t next_atomic_temp_counter();

// An I/O error as a value: the error code as typed root, its text with the
// OS error number.
qel::Error io_error(std::error_code ec);
qel::Error io_error_from_errno(int err);

}  // namespace qel::core
