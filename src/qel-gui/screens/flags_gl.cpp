// Flag textures in the window's GL context.

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <memory>
#include <mutex>

#include "qel-gui/app/window/runner.hpp"
#include "qel-gui/screens/flags.hpp"

#ifndef GL_TEXTURE
#define GL_TEXTURE 0x1702
#endif

namespace qel::gui::screens {
namespace {

using ObjectLabel = void (*)(GLenum, GLuint, GLsizei, char const*);
using GetObjectLabel = void (*)(GLenum, GLuint, GLsizei, GLsizei*, char*);

bool renderer_attached() {
  return ImGui::GetCurrentContext() && ImGui::GetIO().BackendRendererName && glfwGetCurrentContext();
}

// Whether a cached texture still names our flag in the current context: a
// window made after another may reuse its addresses and texture names.
bool still_ours(FlagCache const& cache) {
  if (!renderer_attached()) return true;
  auto entry = cache.any_entry();
  if (!entry) return true;
  auto get_label = reinterpret_cast<GetObjectLabel>(glfwGetProcAddress("glGetObjectLabel"));
  if (!get_label) return true;
  char label[32] = {};
  GLsizei length = 0;
  auto const id = GLuint(reinterpret_cast<std::uintptr_t>(entry->second.id));
  if (!glIsTexture(id)) return false;
  get_label(GL_TEXTURE, id, GLsizei(sizeof label), &length, label);
  return std::string_view(label, std::size_t(std::max<GLsizei>(length, 0))) == "flag-" + entry->first;
}

class GlTextures final : public TextureFactory {
 public:
  std::optional<ImTextureID> make(std::string const& name, int width, int height,
                                  std::span<unsigned char const> rgba) override {
    // Without a renderer (widget tests) nothing draws the texture: a fake id.
    if (!renderer_attached())
      return reinterpret_cast<ImTextureID>(std::uintptr_t(++fake_));
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint id = 0;
    glGenTextures(1, &id);
    if (id == 0) return std::nullopt;
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GLint alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    if (auto label = reinterpret_cast<ObjectLabel>(glfwGetProcAddress("glObjectLabel")))
      label(GL_TEXTURE, id, GLsizei(name.size()), name.data());
    glBindTexture(GL_TEXTURE_2D, GLuint(previous));
    return reinterpret_cast<ImTextureID>(std::uintptr_t(id));
  }

 private:
  std::uintptr_t fake_ = 1u << 20;  // far above real texture names
};

}  // namespace

TextureFactory& default_textures() {
  static GlTextures textures;
  return textures;
}

// The program has one window and so one GL context; a test process opens
// one after another, and a texture name means nothing in the next one, so
// each context gets a cache of its own.
FlagCache& flag_cache() {
  static std::mutex mu;
  static GLFWwindow* owner = nullptr;
  static std::uint64_t owner_serial = 0;
  static std::unique_ptr<FlagCache> cache;
  std::lock_guard lock(mu);
  GLFWwindow* const current = glfwGetCurrentContext();
  // A new window can come at a closed one's address: the runner's serial tells them apart.
  auto const* runner = current ? static_cast<window::WindowRunner const*>(glfwGetWindowUserPointer(current)) : nullptr;
  std::uint64_t const serial = runner ? runner->serial() : 0;
  if (!cache || current != owner || serial != owner_serial || !still_ours(*cache)) {
    owner = current;
    owner_serial = serial;
    cache = std::make_unique<FlagCache>(flag_pictures, default_textures());
  }
  return *cache;
}

}  // namespace qel::gui::screens
