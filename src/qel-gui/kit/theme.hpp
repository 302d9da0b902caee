#pragma once
// The two fixed palettes, the style built from them, and the small decisions
// of appearance and graphics mode taken at start.

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "qel-gui/kit/color.hpp"

struct ImGuiStyle;
struct ImVec2;

namespace qel::gui::kit {

// Stored appearance choice ("theme.txt", read by the shell): 0 follow the
// system, 1 light, 2 dark.
enum class Theme : std::uint8_t { system = 0, light = 1, dark = 2 };

struct Palette {
  std::array<Color, 18> colors;
  std::uint32_t light;  // 1 for the light palette
  Color operator[](std::size_t i) const { return colors[i]; }
};

Palette const& dark_palette();
Palette const& light_palette();

// True while the light palette is in force; only apply_theme writes it.
extern std::atomic<bool> light_theme;
// The palette in force.
Palette const& palette();
// A dark / light pair chosen by the look in force.
inline Color pick(Color dark, Color light) { return light_theme.load() ? light : dark; }

// What the operating system says about its theme, when it says anything.
enum class SystemTheme { none, dark, light };

std::string_view theme_word(Theme theme);
bool effective_light(Theme theme, SystemTheme system);

// The least height of an interactive control; ImGui's style has no such
// field, so the kit's controls apply it themselves.
inline constexpr float min_control_height = 30;
// Frame padding that brings a one-line stock control at the current font
// size up to that height (never below the style's padding).
ImVec2 control_padding();

// Rewrites one style from the palette of the given look.
void style_from_palette(ImGuiStyle& style, bool light);
// Stores the look and restyles the current ImGui context.
void apply_theme(bool light);

// Adapter names that mean a software rasteriser, in lower case.
bool is_software_adapter(std::string_view adapter_name, bool cpu_device);

}  // namespace qel::gui::kit
