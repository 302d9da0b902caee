#pragma once
// Country flags painted into a rectangle the caller laid out: the compiled-in
// pictures are decoded the first time a code is asked for and kept as
// textures for the rest of the run; a code without a picture gets a neutral
// box with its letters.

#include <imgui.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qel-gui/screens/flags_data.hpp"

namespace qel::gui::screens {

// Makes the textures the painter draws and paints them; the window's
// renderer in the window, a fake one where no renderer is attached.
class TextureFactory {
 public:
  virtual ~TextureFactory() = default;
  // An 8-bit RGBA texture of width x height, named for debuggers; none when
  // it could not be made.
  virtual std::optional<ImTextureID> make(std::string const& name, int width, int height,
                                          std::span<unsigned char const> rgba) = 0;
  // Paints a texture of make() stretched over (min, max).
  virtual void paint(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max) {
    list.AddImage(id, min, max, {0, 0}, {1, 1});
  }
};

// Textures of the open window's renderer (linear filtering, clamped, no
// mipmaps) while ImGui has a renderer; fake ids without one.
TextureFactory& default_textures();

struct FlagTexture {
  ImTextureID id{};
  int width = 0, height = 0;
};

// The lower-case key of a code: ASCII letters lowered, the rest kept.
std::string flag_key(std::string_view code);

// One map from key to texture behind one lock. Entries are added, never
// removed or replaced.
class FlagCache {
 public:
  FlagCache(std::span<EmbeddedFile const> pictures, TextureFactory& textures);

  // The texture of a code in any letter case; none for a code without a
  // picture or one whose picture does not decode (tried again next time).
  std::optional<FlagTexture> texture(std::string_view code);
  // Decodes tried so far (tests count them).
  std::size_t decodes() const;
  // Paints a texture of this cache through the factory that made it.
  void paint(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max);
  // One entry and its key, or none while empty.
  std::optional<std::pair<std::string, FlagTexture>> any_entry() const;

 private:
  std::span<EmbeddedFile const> pictures_;
  TextureFactory& textures_;
  mutable std::mutex mu_;
  std::map<std::string, FlagTexture, std::less<>> map_;
  std::size_t decodes_ = 0;
};

// The process-wide cache over the compiled-in pictures, for the open window.
FlagCache& flag_cache();

// Paints the flag of code stretched over (min, max), or the placeholder.
void flag_image(ImDrawList& list, ImVec2 min, ImVec2 max, std::string_view code, FlagCache& cache = flag_cache());

}  // namespace qel::gui::screens
