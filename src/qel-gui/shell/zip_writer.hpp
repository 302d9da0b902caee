#pragma once
// The stored (uncompressed) ZIP archive of the diagnostics package, and the
// CRC-32 it needs: no compression, no data descriptor, no extra fields, no
// ZIP64; names flagged as UTF-8, dated 1 January 1980.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qel-core/error.hpp"

namespace qel::gui::shell {

// ISO-HDLC (reflected 0xEDB88320, start 0xFFFFFFFF, final complement).
std::uint32_t crc32(std::span<const std::uint8_t> data);
std::uint32_t crc32(std::string_view data);

struct ZipEntry {
  std::string name;
  std::string data;
};

// The whole archive in memory. Sizes, offsets or counts that do not fit
// their fields fail with "number too large to fit in target type".
Result<std::vector<std::uint8_t>> build_stored_zip(const std::vector<ZipEntry>& entries);

inline constexpr const char* kTooLargeText = "number too large to fit in target type";

}  // namespace qel::gui::shell
