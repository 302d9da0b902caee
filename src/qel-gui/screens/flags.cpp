/*
 * Finds, decodes and paints country flags. flag_image asks the FlagCache for a texture; on the
 * first request the cache decodes the embedded picture and has the TextureFactory make a texture,
 * and later requests are answered from the map. A code that yields no texture is drawn as a box
 * with letters.
 */
#include "qel-gui/screens/flags.hpp"

#include <stb_image.h>

#include <algorithm>
#include <vector>

#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::screens {

std::string flag_key(std::string_view code) {
  std::string key(code);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return key;
}

FlagCache::FlagCache(std::span<EmbeddedFile const> pictures, TextureFactory& textures)
    : pictures_(pictures), textures_(textures) {}

// The lock is held through decoding and texture making, so two callers cannot decode the same flag
// twice. Failures are not stored.
std::optional<FlagTexture> FlagCache::texture(std::string_view code) {
  auto const key = flag_key(code);
  std::lock_guard lock(mu_);
  if (auto it = map_.find(key); it != map_.end()) return it->second;
  // Picture names are compared exactly with the lowered key: "DE" finds a picture named "de".
  auto const row = std::find_if(pictures_.begin(), pictures_.end(), [&](auto const& p) { return p.name == key; });
  if (row == pictures_.end()) return std::nullopt;
  ++decodes_;
  int w = 0, h = 0, channels = 0;
  unsigned char* pixels =
      stbi_load_from_memory(row->bytes.data(), int(row->bytes.size()), &w, &h, &channels, STBI_rgb_alpha);
  if (!pixels) return std::nullopt;
  // Four bytes a pixel, as STBI_rgb_alpha forces: 40 x 30 gives 4800. The copy lets stb's buffer
  // be freed before the texture is made.
  std::vector<unsigned char> rgba(pixels, pixels + std::size_t(w) * std::size_t(h) * 4);
  stbi_image_free(pixels);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;  // flags are opaque
  auto id = textures_.make("flag-" + key, w, h, rgba);
  if (!id) return std::nullopt;
  FlagTexture const t{*id, w, h};
  map_.emplace(key, t);
  return t;
}

std::optional<std::pair<std::string, FlagTexture>> FlagCache::any_entry() const {
  std::lock_guard lock(mu_);
  if (map_.empty()) return std::nullopt;
  return *map_.begin();
}

void FlagCache::paint(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max) { textures_.paint(list, id, min, max); }

std::size_t FlagCache::decodes() const {
  std::lock_guard lock(mu_);
  return decodes_;
}

void flag_image(ImDrawList& list, ImVec2 min, ImVec2 max, std::string_view code, FlagCache& cache) {
  using kit::Color;
  // The lock is released before anything is painted.
  auto const texture = cache.texture(code);
  if (texture) {
    cache.paint(list, texture->id, min, max);
    Color const outline = kit::pick(Color::straight(255, 255, 255, 30), Color::straight(0, 0, 0, 22));
    // The half-pixel inset centres the 1-pixel line on the edge pixels, inside the flag.
    list.AddRect({min.x + 0.5f, min.y + 0.5f}, {max.x - 0.5f, max.y - 0.5f}, outline.imgui(), 2, 0, 1.0f);
    return;
  }
  Color const fill = kit::pick(Color::straight(255, 255, 255, 24), Color::straight(0, 0, 0, 18));
  list.AddRectFilled(min, max, fill.imgui(), 2);
  std::string letters(code);
  for (char& c : letters)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  // An empty code leaves just the box.
  if (letters.empty()) return;
  ImFont* font = ImGui::GetFont();
  ImVec2 const t = font->CalcTextSizeA(9, 1e9f, 0, letters.c_str());
  ImVec2 const at{(min.x + max.x - t.x) / 2, (min.y + max.y - t.y) / 2};
  list.AddText(font, 9, at, kit::muted_text_color().imgui(), letters.c_str());
}

}  // namespace qel::gui::screens
