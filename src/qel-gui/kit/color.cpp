/*
 * Converts colours between straight and premultiplied alpha and packs them for ImGui.
 */
#include "qel-gui/kit/color.hpp"

#include <algorithm>
#include <cmath>

namespace qel::gui::kit {
namespace {

// The cast truncates, so adding 0.5 rounds to nearest: 127.5 becomes 128.
std::uint8_t channel(float v) { return std::uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

}  // namespace

Color Color::straight(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  float const f = a / 255.0f;
  return {channel(r * f), channel(g * f), channel(b * f), a};
}

Color Color::scaled(float f) const { return {channel(r * f), channel(g * f), channel(b * f), channel(a * f)}; }

std::uint32_t Color::imgui() const {
  // Also keeps the division below from dividing by zero.
  if (a == 0) return 0;
  auto un = [this](std::uint8_t c) -> std::uint32_t {
    // Adding a / 2 rounds to nearest: 64 at alpha 128 gives 128. The cap holds a channel larger
    // than its alpha at 255.
    return std::min<std::uint32_t>(255, (std::uint32_t(c) * 255 + a / 2) / a);
  };
  // IM_COL32 packs as A B G R from high to low.
  return (std::uint32_t(a) << 24) | (un(b) << 16) | (un(g) << 8) | un(r);
}

}  // namespace qel::gui::kit
