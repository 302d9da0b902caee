#pragma once
// Colours are kept premultiplied (as the look is written down); ImGui blends
// straight alpha, so a colour is turned back when it is handed over.

#include <cstdint>

namespace qel::gui::kit {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;

  static constexpr Color rgb(std::uint32_t hex) {
    return {std::uint8_t(hex >> 16), std::uint8_t(hex >> 8), std::uint8_t(hex), 255};
  }
  // Premultiplied channels as given.
  static constexpr Color premul(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return {r, g, b, a};
  }
  // Straight colour with an alpha: premultiplied here, rounded to nearest.
  static Color straight(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

  // Every channel times f, plus 0.5, clamped to 0..255 and truncated.
  Color scaled(float f) const;

  // ImGui's packed colour, straight alpha.
  std::uint32_t imgui() const;

  bool operator==(Color const&) const = default;
};

}  // namespace qel::gui::kit
