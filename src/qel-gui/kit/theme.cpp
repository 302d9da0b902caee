/*
 * Keeps the colours and metrics of the two looks and applies one of them to ImGui. apply_theme()
 * stores the choice in an atomic flag and then rebuilds the context's style from the matching
 * palette; palette() reads the same flag, so widgets that paint themselves follow the switch too.
 * Colours are addressed by slot number, so both palettes must keep the same order.
 */
#include "qel-gui/kit/theme.hpp"

#include <imgui.h>

#include <algorithm>
#include <cctype>

namespace qel::gui::kit {

std::atomic<bool> light_theme{false};

namespace {

ImVec4 vec(Color c) { return ImGui::ColorConvertU32ToFloat4(c.imgui()); }

}  // namespace

Palette const& dark_palette() {
  static Palette const p{{Color::rgb(0x1a1a22), Color::rgb(0x14141b), Color::rgb(0x2a2a36), Color::rgb(0x3a384a),
                          Color::rgb(0x24242e), Color::rgb(0xf2f2f5), Color::rgb(0x9a9aa8), Color::rgb(0x5b9cff),
                          Color::rgb(0x14141b), Color::rgb(0xf2c14e), Color::rgb(0xe0a848), Color::rgb(0x7c88a8),
                          Color::rgb(0xf0708a), Color::rgb(0x262b40), Color::rgb(0x5a4826), Color::rgb(0x244480),
                          Color::rgb(0x5a5a66), Color::rgb(0xf2f2f5)},
                         0};
  return p;
}

Palette const& light_palette() {
  static Palette const p{{Color::rgb(0xf3f4f8), Color::rgb(0xffffff), Color::rgb(0xe4e7ef), Color::rgb(0xdce0ea),
                          Color::rgb(0xffffff), Color::rgb(0x1b1d26), Color::rgb(0x565b6c), Color::rgb(0x1f62d4),
                          Color::rgb(0xffffff), Color::rgb(0x855d00), Color::rgb(0x955700), Color::rgb(0x5a6682),
                          Color::rgb(0xc02c48), Color::rgb(0xd8deee), Color::rgb(0xf4e2c0), Color::rgb(0xccdeff),
                          Color::rgb(0xb8bdca), Color::rgb(0xffffff)},
                         1};
  return p;
}

// Reads the flag on every call. The returned reference stays valid after a switch but keeps naming
// the old look, so fetch it anew for each frame.
Palette const& palette() { return light_theme.load() ? light_palette() : dark_palette(); }

std::string_view theme_word(Theme theme) {
  switch (theme) {
    case Theme::light: return "light";
    case Theme::dark: return "dark";
    case Theme::system: break;
  }
  return "system";
}

// An explicit choice wins; when following the system, an unknown system theme (none) counts as
// dark.
bool effective_light(Theme theme, SystemTheme system) {
  if (theme == Theme::light) return true;
  if (theme == Theme::dark) return false;
  return system == SystemTheme::light;
}

void style_from_palette(ImGuiStyle& style, bool light) {
  Palette const& p = light ? light_palette() : dark_palette();
  // Resets everything first, so no value of the previous look survives. Custom changes or scaling
  // made to the style earlier are lost as well and must be applied again.
  style = ImGuiStyle();
  if (light) ImGui::StyleColorsLight(&style);
  else ImGui::StyleColorsDark(&style);
  auto* c = style.Colors;
  c[ImGuiCol_ChildBg] = vec(p[0]);
  c[ImGuiCol_WindowBg] = vec(p[1]);
  c[ImGuiCol_PopupBg] = vec(p[1]);
  c[ImGuiCol_FrameBg] = vec(p[4]);
  c[ImGuiCol_Text] = vec(p[5]);
  c[ImGuiCol_TextDisabled] = vec(p[6]);
  c[ImGuiCol_TextSelectedBg] = vec(p[7].scaled(0.35f));
  c[ImGuiCol_CheckMark] = vec(p[7]);
  c[ImGuiCol_NavHighlight] = vec(p[7]);
  c[ImGuiCol_Button] = vec(p[2]);
  c[ImGuiCol_Header] = vec(p[2]);
  c[ImGuiCol_ScrollbarBg] = vec(Color{0, 0, 0, 0});
  // Only the light look replaces the hover colours and outlines its frames; the dark one keeps
  // ImGui's stock values for these.
  if (light) {
    c[ImGuiCol_ButtonHovered] = vec(p[3]);
    c[ImGuiCol_HeaderHovered] = vec(p[3]);
    c[ImGuiCol_FrameBgHovered] = vec(p[3]);
    c[ImGuiCol_Border] = vec(Color::straight(0, 0, 0, 30));
    style.FrameBorderSize = 1.0f;
  }
  c[ImGuiCol_ModalWindowDimBg] = vec(Color::straight(0, 0, 0, 100));
  style.WindowRounding = 10;
  style.ChildRounding = 10;
  style.PopupRounding = 14;
  style.FrameRounding = 6;
  style.GrabRounding = 6;
  style.ScrollbarRounding = 6;
  style.TabRounding = 6;
  style.ItemSpacing = ImVec2(8, 8);
  // ImGui has no minimum control height: the kit's buttons and text fields
  // take their 30 points themselves.
  style.FramePadding = ImVec2(10, 6);
  style.WindowBorderSize = 1.0f;
}

ImVec2 control_padding() {
  ImVec2 const pad = ImGui::GetStyle().FramePadding;
  // At font size 14 this gives (30 - 14) / 2 = 8, and 14 + 2 * 8 = 30. At size 20 it would give 5,
  // so a style padding of 6 stays and the control is 32 high.
  return {pad.x, std::max(pad.y, (min_control_height - ImGui::GetFontSize()) / 2)};
}

void apply_theme(bool light) {
  light_theme.exchange(light);
  // Without a context only the flag is stored, so the look can be set before ImGui is created.
  if (ImGui::GetCurrentContext()) style_from_palette(ImGui::GetStyle(), light_theme.load());
}

bool is_software_adapter(std::string_view adapter_name, bool cpu_device) {
  if (cpu_device) return true;
  std::string lower(adapter_name);
  // The unsigned char parameter matters: std::tolower is undefined for negative values. Bytes from
  // 128 up pass unchanged, which keeps UTF-8 names intact.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return ch < 128 ? char(std::tolower(ch)) : char(ch); });
  // Matches anywhere in the name, so a version or vendor text around it does no harm.
  for (std::string_view f : {"basic render driver", "microsoft basic", "llvmpipe", "softpipe", "swiftshader"})
    if (lower.find(f) != std::string::npos) return true;
  return false;
}

}  // namespace qel::gui::kit
