#pragma once
// The graphics adapter report and the low graphics mode, decided once while
// the App is built.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel-gui/app/window/viewport.hpp"

namespace qel::gui::app {

struct GraphicsMode {
  bool low_graphics = false;
  bool software = false;  // the adapter is a software rasteriser
  std::string adapter;
  std::string device_type;
};

// The device kind as the log names it.
std::string_view device_kind_name(window::DeviceKind kind);

// adapter: what the renderer tells of its adapter, present only when the
// default renderer draws (a run that asked for OpenGL has none, and leaves
// "gl-software.txt" alone). Writes "gl-software.txt" for a software
// rasteriser and removes it otherwise, so that the next start takes the
// software path; logs "window created" and "graphics mode".
GraphicsMode decide_graphics_mode(std::optional<window::AdapterInfo> const& adapter, bool software_rendering_marker,
                                  std::filesystem::path const& state_folder,
                                  std::optional<std::string> const& low_gfx_env);

}  // namespace qel::gui::app
