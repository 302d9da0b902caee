// Flag textures in the open window's renderer.

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "qel-gui/app/window/runner.hpp"
#include "qel-gui/screens/flags.hpp"

namespace qel::gui::screens {
namespace {

window::WindowRunner* drawing_window() {
  if (!ImGui::GetCurrentContext() || !ImGui::GetIO().BackendRendererName) return nullptr;
  return window::WindowRunner::current();
}

class WindowTextures final : public TextureFactory {
 public:
  std::optional<ImTextureID> make(std::string const& name, int width, int height,
                                  std::span<unsigned char const> rgba) override {
    // Without a renderer (widget tests) nothing draws the texture: a fake id.
    auto* window = drawing_window();
    if (!window) return reinterpret_cast<ImTextureID>(std::uintptr_t(++fake_));
    return window->make_texture(name, width, height, rgba);
  }
  void paint(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max) override {
    if (auto* window = drawing_window()) window->add_image(list, id, min, max);
    else TextureFactory::paint(list, id, min, max);
  }

 private:
  std::uintptr_t fake_ = 1u << 20;  // far above real texture names
};

}  // namespace

TextureFactory& default_textures() {
  static WindowTextures textures;
  return textures;
}

// The program has one window; a test process opens one after another, and
// a texture means nothing to the next window's renderer, so each window
// gets a cache of its own. A new window can come at a closed one's address:
// the runner's serial tells them apart.
FlagCache& flag_cache() {
  static std::mutex mu;
  static std::uint64_t owner_serial = 0;
  static std::unique_ptr<FlagCache> cache;
  std::lock_guard lock(mu);
  auto const* window = drawing_window();
  std::uint64_t const serial = window ? window->serial() : 0;
  if (!cache || serial != owner_serial) {
    owner_serial = serial;
    cache = std::make_unique<FlagCache>(flag_pictures, default_textures());
  }
  return *cache;
}

}  // namespace qel::gui::screens
