#pragma once
// What draws ImGui's frames into the runner's window: OpenGL or Vulkan. The
// runner makes one with its window, after the ImGui context, and drops it
// before either.

#include <imgui.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "qel-core/error.hpp"
#include "qel-gui/app/window/viewport.hpp"

struct GLFWwindow;

namespace qel::gui::window {

struct Pixels;
struct WindowOptions;

class RenderBackend {
 public:
  virtual ~RenderBackend() = default;
  // Before ImGui's frame starts; fonts: the atlas changed and goes up again.
  // An error means the renderer can draw no more frames.
  virtual Result<void> new_frame(bool fonts) = 0;
  // Draws the frame into the window's next image; it shows with present().
  virtual void render(ImDrawData* data) = 0;
  virtual void present() = 0;
  // The image render() drew, before present() (the runner's frame hook).
  virtual void read_pixels(Pixels& into) = 0;
  // An 8-bit RGBA texture, linear filtering, edges clamped; none when the
  // device refuses it.
  virtual std::optional<ImTextureID> make_texture(std::string const& name, int width, int height,
                                                  std::span<unsigned char const> rgba) = 0;
  // Paints a texture of make_texture() over (min, max).
  virtual void add_image(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max) = 0;
  virtual AdapterInfo const& adapter() const = 0;
};

// Window hints each API needs; set before the window is created.
void opengl_window_hints();
void vulkan_window_hints();

// Each takes the fresh window and ImGui's context, sets up ImGui's GLFW side
// for its API and its own renderer.
Result<std::unique_ptr<RenderBackend>> make_opengl_backend(GLFWwindow* window, WindowOptions const& options);
Result<std::unique_ptr<RenderBackend>> make_vulkan_backend(GLFWwindow* window, WindowOptions const& options);

}  // namespace qel::gui::window
