#pragma once
// The compiled-in window icon: icon/lumivex.png beside this header, drawn by
// scripts/gen-icon and embedded at build time.

#include <span>
#include <string_view>

namespace qel::gui::window {

struct EmbeddedFile {
  std::string_view name;  // the file name without its extension
  std::span<unsigned char const> bytes;
};

extern std::span<EmbeddedFile const> const icon_pictures;

}  // namespace qel::gui::window
