/*
 * Settles which renderer the window starts with. A word from the environment or the settings file
 * is cleaned up and compared with the known names; the marker file left in the state folder
 * decides only when there is no word.
 */
#include "qel-gui/app/renderer_choice.hpp"

#include "qel-core/utf8.hpp"
#include "qel-gui/shell/settings_files.hpp"

namespace qel::gui::app {

std::optional<std::string> renderer_choice(std::optional<std::string> env_value,
                                           std::filesystem::path const& state_folder) {
  // A value that is not UTF-8 text counts as unset, and so does such a file.
  if (env_value && utf8_valid(*env_value)) return env_value;
  return shell::read_setting_file(state_folder, "renderer.txt");
}

std::string normalize_renderer_name(std::string_view word) {
  std::string out(shell::trim_unicode(word));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

shell::RendererChoice choose_renderer(std::optional<std::string> env_value, std::filesystem::path const& state_folder) {
  std::error_code ec;
  // The error_code overload does not throw: a folder that cannot be examined counts as having no
  // marker.
  bool const marker = std::filesystem::exists(state_folder / "gl-software.txt", ec);
  shell::RendererChoice c{shell::Renderer::GpuBackend, marker};
  auto const word = renderer_choice(std::move(env_value), state_folder);
  // " OpenGL " becomes "opengl" and matches. Any unknown word, "vulkan" included, keeps the GPU
  // backend even when the marker is there.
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
