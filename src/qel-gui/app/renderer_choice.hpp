#pragma once
// Which of the two renderers the window gets: the GPU backend (Vulkan here)
// by default, OpenGL when asked for by name or when the last start found
// only a software rasteriser.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel-gui/shell/startup.hpp"

namespace qel::gui::app {

// QEL_RENDERER when set (even empty) to UTF-8 text, else "renderer.txt" when
// it is UTF-8 text, else none.
std::optional<std::string> renderer_choice(std::optional<std::string> env_value,
                                           std::filesystem::path const& state_folder);
// Trimmed, ASCII letters lower-cased.
std::string normalize_renderer_name(std::string_view word);
shell::RendererChoice choose_renderer(std::optional<std::string> env_value, std::filesystem::path const& state_folder);
// The name the "window renderer" log line gives: "OpenGL" or "Vulkan".
std::string_view renderer_name(shell::Renderer renderer);

}  // namespace qel::gui::app
