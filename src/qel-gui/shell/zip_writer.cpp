/*
 * Builds a ZIP archive in memory in two passes over the entries. The first writes each local
 * header, name and raw data and remembers the offset and CRC-32; the second writes the central
 * directory from these, and the end record closes it. Sizes, offsets and counts are checked before
 * they are narrowed to their fields, so an overflow fails the whole archive instead of cutting a
 * number short.
 */
#include "qel-gui/shell/zip_writer.hpp"

#include <array>
#include <limits>

namespace qel::gui::shell {

namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Eight shifts, one for each bit of the index. For 128 the first seven only move the bit down
    // to 1, and the eighth gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();

class Out {
 public:
  // Low byte first, as ZIP requires: u32(0x04034B50) comes out as 50 4B 03 04.
  void u16(std::uint16_t v) {
    b_.push_back(static_cast<std::uint8_t>(v));
    b_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  void bytes(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  std::size_t size() const { return b_.size(); }
  std::vector<std::uint8_t> take() { return std::move(b_); }

 private:
  std::vector<std::uint8_t> b_;
};

template <class T>
bool fits(std::uint64_t v) {
  return v <= std::numeric_limits<T>::max();
}

constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Names = 0x0800;
// DOS date: years since 1980 from bit 9, month from bit 5, day below, so 0x21 is month 1, day 1.
constexpr std::uint16_t kJan1980 = 0x0021;

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  // Empty data skips the loop, and the final complement turns this start value into 0.
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto byte : data) c = kTable[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t crc32(std::string_view data) {
  return crc32(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::vector<std::uint8_t>> build_stored_zip(const std::vector<ZipEntry>& entries) {
  if (!fits<std::uint16_t>(entries.size())) return fail(kTooLargeText);
  Out out;
  std::vector<std::uint32_t> offsets, crcs;
  for (const auto& e : entries) {
    if (!fits<std::uint32_t>(out.size()) || !fits<std::uint32_t>(e.data.size()) || !fits<std::uint16_t>(e.name.size())) {
      return fail(kTooLargeText);
    }
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    crcs.push_back(crc32(e.data));
    out.u32(0x04034B50);
    out.u16(kVersion);
    out.u16(kUtf8Names);
    out.u16(0);  // stored
    out.u16(0);
    out.u16(kJan1980);
    out.u32(crcs.back());
    // Packed and unpacked size are the same, since the data is stored as it is.
    out.u32(static_cast<std::uint32_t>(e.data.size()));
    out.u32(static_cast<std::uint32_t>(e.data.size()));
    out.u16(static_cast<std::uint16_t>(e.name.size()));
    out.u16(0);
    out.bytes(e.name);
    out.bytes(e.data);
  }
  // One entry "a" holding "hi" takes 30 + 1 + 2 bytes, so the directory starts at 33; it takes 46
  // + 1 bytes and the end record 22, 102 in all.
  std::size_t directory_at = out.size();
  if (!fits<std::uint32_t>(directory_at)) return fail(kTooLargeText);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out.u32(0x02014B50);
    out.u16(kVersion);
    out.u16(kVersion);
    out.u16(kUtf8Names);
    out.u16(0);
    out.u16(0);
    out.u16(kJan1980);
    out.u32(crcs[i]);
    out.u32(static_cast<std::uint32_t>(e.data.size()));
    out.u32(static_cast<std::uint32_t>(e.data.size()));
    out.u16(static_cast<std::uint16_t>(e.name.size()));
    out.u16(0);
    out.u16(0);
    out.u16(0);
    out.u16(0);
    out.u32(0);
    // Points back to the entry's local header, which is how readers find the data.
    out.u32(offsets[i]);
    out.bytes(e.name);
  }
  std::size_t directory_size = out.size() - directory_at;
  if (!fits<std::uint32_t>(directory_size)) return fail(kTooLargeText);
  out.u32(0x06054B50);
  out.u16(0);
  out.u16(0);
  // Entries on this disk, then in total: equal, as the archive has one disk.
  out.u16(static_cast<std::uint16_t>(entries.size()));
  out.u16(static_cast<std::uint16_t>(entries.size()));
  out.u32(static_cast<std::uint32_t>(directory_size));
  out.u32(static_cast<std::uint32_t>(directory_at));
  out.u16(0);
  return out.take();
}

}  // namespace qel::gui::shell
