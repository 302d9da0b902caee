#include "qel-gui/app/renderer_choice.hpp"

#include <fstream>
#include <sstream>

#include "qel-gui/shell/settings_files.hpp"

namespace qel::gui::app {

std::optional<std::string> renderer_choice(std::optional<std::string> env_value,
                                           std::filesystem::path const& state_folder) {
  if (env_value) return env_value;
  std::ifstream in(state_folder / "renderer.txt", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string normalize_renderer_name(std::string_view word) {
  std::string out(shell::trim_unicode(word));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

shell::RendererChoice choose_renderer(std::optional<std::string> env_value, std::filesystem::path const& state_folder) {
  std::error_code ec;
  bool const marker = std::filesystem::exists(state_folder / "gl-software.txt", ec);
  shell::RendererChoice c{shell::Renderer::GpuBackend, marker};
  auto const word = renderer_choice(std::move(env_value), state_folder);
  auto const w = word ? normalize_renderer_name(*word) : std::string();
  // "glfw", the window library's name, is the third word.
  if (w == "opengl" || w == "gl" || w == "glfw") c.renderer = shell::Renderer::OpenGl;
  else if (w.empty() && marker) c.renderer = shell::Renderer::OpenGl;
  return c;
}

std::string_view renderer_name(shell::Renderer renderer) {
  return renderer == shell::Renderer::OpenGl ? "OpenGL" : "Vulkan";
}

}  // namespace qel::gui::app
