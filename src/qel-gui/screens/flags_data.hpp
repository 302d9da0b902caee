#pragma once
// The compiled-in flag pictures: flags/<code>.png beside this header, made by
// scripts/gen-flags and embedded at build time, in file-name order.

#include <span>
#include <string_view>

namespace qel::gui::screens {

struct EmbeddedFile {
  std::string_view name;  // the file name without its extension
  std::span<unsigned char const> bytes;
};

extern std::span<EmbeddedFile const> const flag_pictures;

}  // namespace qel::gui::screens
