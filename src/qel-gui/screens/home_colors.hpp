#pragma once
// The colours of the home card and the connection details, light / dark,
// read from the look in force each frame.

#include "qel-gui/kit/color.hpp"
#include "qel-gui/kit/theme.hpp"

namespace qel::gui::screens::home_colors {

inline kit::Color accent() { return kit::pick(kit::Color::rgb(0x5b9cff), kit::Color::rgb(0x1f62d4)); }
inline kit::Color amber() { return kit::pick(kit::Color::rgb(0xe0a848), kit::Color::rgb(0x955700)); }
inline kit::Color grey() { return kit::pick(kit::Color::rgb(0x7c88a8), kit::Color::rgb(0x5a6682)); }
inline kit::Color red() { return kit::pick(kit::Color::rgb(0xf0708a), kit::Color::rgb(0xc02c48)); }
inline kit::Color strong() { return kit::pick(kit::Color::rgb(0xf2f2f5), kit::Color::rgb(0x1b1d26)); }
inline kit::Color muted() { return kit::pick(kit::Color::rgb(0x9a9aa8), kit::Color::rgb(0x565b6c)); }
// A colour at an opacity, straight alpha over its own channels.
inline kit::Color with_opacity(kit::Color c, float opacity) {
  return kit::Color::straight(c.r, c.g, c.b, std::uint8_t(opacity * 255 + 0.5f));
}

}  // namespace qel::gui::screens::home_colors
