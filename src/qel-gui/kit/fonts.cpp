/*
 * Finds font files on disk, holds their bytes in memory and bakes them into ImGui's atlas with a
 * chosen set of glyphs. Construction picks the first usable file for each role, and install()
 * turns those faces into the regular, bold and mono fonts. While frames run, want() collects code
 * points the baked fonts lack and sets dirty_, which rebuild_if_needed() answers with a complete
 * new bake. extra_ carries the collected code points from one bake to the next.
 */
#include "qel-gui/kit/fonts.hpp"

#include <imgui.h>
#include <stb_truetype.h>

#include <algorithm>
#include <fstream>

namespace qel::gui::kit {
namespace {

constexpr char const* noto_regular = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr char const* noto_bold = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
constexpr char const* dejavu_sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char const* dejavu_bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr char const* dejavu_mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Faces of the Noto CJK collections.
int noto_face(Language language) { return language == Language::zh_hant ? 3 : 2; }

// Opening at the end lets tellg() give the size before anything is read. A missing file, an
// unknown size or a short read gives nullopt, so no partly read font gets through.
std::optional<std::vector<unsigned char>> read_whole(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  auto const size = in.tellg();
  if (size < 0) return std::nullopt;
  std::vector<unsigned char> data(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(data.data()), size)) return std::nullopt;
  return data;
}

bool opens(FontBytes const& f) {
  int const offset = stbtt_GetFontOffsetForIndex(f.data.data(), f.face);
  if (offset < 0) return false;
  stbtt_fontinfo info;
  return stbtt_InitFont(&info, f.data.data(), offset) != 0;
}

// Symbols drawn from DejaVu: info, warning, multiplication sign, ellipsis,
// bullet, check mark, arrows.
constexpr std::uint16_t symbol_list[] = {0x00D7, 0x2022, 0x2026, 0x2139, 0x2190, 0x2192, 0x2713, 0x26A0, 0x25CF};

}  // namespace

// The lead byte sets the length, and each continuation byte adds six bits. E4 BD A0 has length 3,
// so the lead keeps 0xE4 & 0x0F = 4; then 4 << 6 | 0x3D = 0x13D, and 0x13D << 6 | 0x20 = 0x4F60.
std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto const b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      ++i;
      continue;
    }
    std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      auto const c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) out.push_back(cp);
    // A bad sequence costs one byte, not its whole claimed length, so valid text that begins right
    // after a broken lead byte is still decoded.
    i += ok ? len : 1;
  }
  return out;
}

std::vector<FontCandidate> cjk_font_candidates(std::optional<std::string> windir, Language language) {
  std::vector<FontCandidate> out;
  if (windir) {
    for (char const* name : {"msyh.ttc", "msyh.ttf", "msjh.ttc", "simhei.ttf", "simsun.ttc"})
      out.push_back({std::filesystem::path(*windir) / "Fonts" / name, 0});
  }
  out.push_back({"/System/Library/Fonts/Hiragino Sans GB.ttc", 0});
  out.push_back({"/System/Library/Fonts/STHeiti Medium.ttc", 0});
  out.push_back({noto_regular, noto_face(language)});
  return out;
}

std::shared_ptr<FontBytes const> load_first_font(std::vector<FontCandidate> const& candidates) {
  for (auto const& c : candidates) {
    auto data = read_whole(c.path);
    if (!data) continue;
    auto f = std::make_shared<FontBytes>(FontBytes{c.path, c.face, std::move(*data)});
    if (opens(*f)) return f;
  }
  return nullptr;
}

// The delegated constructor runs first and loads the symbol and monospace faces. This body then
// sets the bold face anew, preferring Noto Bold at the language's collection index over DejaVu
// Bold.
FontSet::FontSet(Language language, std::optional<std::string> windir)
    : FontSet(load_first_font(cjk_font_candidates(std::move(windir), language))) {
  bold_ = load_first_font({{noto_bold, noto_face(language)}, {dejavu_bold, 0}});
}

FontSet::FontSet(std::shared_ptr<FontBytes const> cjk) : cjk_(std::move(cjk)) {
  symbols_ = load_first_font({{dejavu_sans, 0}});
  mono_ = load_first_font({{dejavu_mono, 0}});
  if (!bold_) bold_ = load_first_font({{dejavu_bold, 0}});
}

bool FontSet::face_has(std::uint32_t cp) const {
  for (auto const* f : {cjk_.get(), symbols_.get()}) {
    if (!f) continue;
    stbtt_fontinfo info;
    if (stbtt_InitFont(&info, f->data.data(), stbtt_GetFontOffsetForIndex(f->data.data(), f->face)) &&
        stbtt_FindGlyphIndex(&info, int(cp)) > 0)
      return true;
  }
  return false;
}

bool FontSet::want(std::string_view utf8) {
  bool added = false;
  for (auto cp : code_points(utf8)) {
    if (cp > 0xFFFF || cp < 0x20) continue;  // ImWchar is 16 bits here
    // Bold text holds fewer glyphs than body text: a frame's heading asks for its own.
    auto const has = [cp](ImFont* f) { return !f || f->FindGlyphNoFallback(ImWchar(cp)); };
    if (fonts_.regular && has(fonts_.regular) && has(fonts_.bold)) continue;
    // tried_ lets a missing code point reach the face lookup once, so text that neither face can
    // show does not cost a new search in each frame.
    if (extra_.contains(cp) || !tried_.insert(cp).second) continue;
    if (!face_has(cp)) continue;
    extra_.insert(cp);
    dirty_ = added = true;
  }
  return added;
}

// Font units grow upwards from the baseline while a row grows downwards from its top, hence ascent
// - y below. With ascent 880, descent -120 and a glyph box from -80 to 820, scale is 0.1, the ink
// spans 6 to 96 with its centre at 51, and the result is (51 - 50) / 100 = 0.01, just below the
// middle.
std::optional<float> FontSet::ink_centre(std::string_view utf8) const {
  if (!cjk_) return std::nullopt;
  stbtt_fontinfo info;
  if (!stbtt_InitFont(&info, cjk_->data.data(), stbtt_GetFontOffsetForIndex(cjk_->data.data(), cjk_->face)))
    return std::nullopt;
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
  // The toolkit lays a row out as ascent above and descent below, scaled to
  // the pixel height: the same arithmetic at 100 points.
  float const scale = 100.0f / float(ascent - descent);
  float top = 1e9f, bottom = -1e9f;
  bool any = false;
  for (auto cp : code_points(utf8)) {
    int x0, y0, x1, y1;
    if (!stbtt_GetCodepointBox(&info, int(cp), &x0, &y0, &x1, &y1)) continue;
    any = true;
    top = std::min(top, (ascent - y1) * scale);
    bottom = std::max(bottom, (ascent - y0) * scale);
  }
  if (!any || bottom <= top) return std::nullopt;
  return ((top + bottom) / 2 - 50.0f) / 100.0f;
}

bool FontSet::pending() const { return dirty_; }

bool FontSet::rebuild_if_needed() {
  if (!dirty_) return false;
  install();
  return true;
}

// The factor reaches the glyphs only through a new bake, so one is marked as due. The shift grows
// with the font: 0.05 moves 14-point text down by 0.7 pixels and 26-point headings by 1.3.
void FontSet::set_vertical_offset(float factor) {
  offset_factor_ = factor;
  dirty_ = true;
}

// Clearing the atlas destroys its fonts, so ImFont pointers taken from an earlier bake are dead
// from here on. Call this between frames, not while one is being drawn.
void FontSet::install() {
  dirty_ = false;
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas& atlas = *io.Fonts;
  atlas.Clear();

  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(atlas.GetGlyphRangesDefault());
  if (cjk_) {
    builder.AddRanges(atlas.GetGlyphRangesChineseSimplifiedCommon());
    for (auto const& e : text_table()) {
      builder.AddText(e.zh_hans.data(), e.zh_hans.data() + e.zh_hans.size());
      builder.AddText(e.zh_hant.data(), e.zh_hant.data() + e.zh_hant.size());
    }
  }
  for (auto const& e : text_table()) builder.AddText(e.en.data(), e.en.data() + e.en.size());
  for (auto cp : extra_) builder.AddChar(ImWchar(cp));
  ImVector<ImWchar> built;
  builder.BuildRanges(&built);
  // The builder's output is local to this call. The atlas keeps only a pointer to the ranges and
  // reads them when it is built, so they are copied into a member.
  ranges_.assign(built.begin(), built.end());
  // Bold and monospace text are headings and log lines: the table's texts
  // and what frames asked for, not the whole common Hanzi set.
  ImFontGlyphRangesBuilder small;
  small.AddRanges(atlas.GetGlyphRangesDefault());
  for (auto const& e : text_table()) {
    for (auto t : {e.en, e.zh_hans, e.zh_hant}) small.AddText(t.data(), t.data() + t.size());
  }
  for (auto cp : extra_) small.AddChar(ImWchar(cp));
  ImVector<ImWchar> small_built;
  small.BuildRanges(&small_built);
  small_ranges_.assign(small_built.begin(), small_built.end());
  symbol_ranges_.clear();
  // ImGui reads ranges as inclusive first-last pairs ending in 0, so a single symbol is written
  // twice: 0x2713, 0x2713 covers just the check mark.
  for (auto cp : symbol_list) {
    symbol_ranges_.push_back(cp);
    symbol_ranges_.push_back(cp);
  }
  symbol_ranges_.push_back(0);

  auto add = [&](FontBytes const* f, float size, ImWchar const* ranges, bool merge, float offset) -> ImFont* {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;  // the bytes live as long as the process
    cfg.FontNo = f->face;
    cfg.MergeMode = merge;
    cfg.OversampleH = 1;  // thousands of Hanzi: half the baking time
    cfg.OversampleV = 1;
    cfg.GlyphOffset.y = offset * size;
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(f->data.data()), int(f->data.size()), size, &cfg,
                                      ranges);
  };

  fonts_ = Fonts{};
  // Regular: the Chinese face carries Latin too; without it ImGui's own font.
  if (cjk_) fonts_.regular = add(cjk_.get(), fonts_.regular_size, ranges_.data(), false, offset_factor_);
  else if (symbols_) fonts_.regular = add(symbols_.get(), fonts_.regular_size, ranges_.data(), false, 0);
  else fonts_.regular = atlas.AddFontDefault();
  // Merging goes into the font added last, so this has to follow the regular face directly. Glyphs
  // already there keep their shape, and the symbols fill what is missing.
  if (symbols_) add(symbols_.get(), fonts_.regular_size, symbol_ranges_.data(), true, 0);

  if (bold_) {
    fonts_.bold = add(bold_.get(), fonts_.bold_size, small_ranges_.data(), false, cjk_ ? offset_factor_ : 0);
    if (symbols_) add(symbols_.get(), fonts_.bold_size, symbol_ranges_.data(), true, 0);
  } else {
    fonts_.bold = fonts_.regular;
  }
  if (mono_) {
    fonts_.mono = add(mono_.get(), fonts_.mono_size, atlas.GetGlyphRangesDefault(), false, 0);
    // Chinese log lines fall back to the Chinese face, for the code points
    // the table and the frames have asked for.
    if (cjk_) add(cjk_.get(), fonts_.mono_size, small_ranges_.data(), true, offset_factor_);
  } else {
    fonts_.mono = fonts_.regular;
  }
  // Building comes after the last add, since it rasterises the whole list at once. The default
  // font is set again because the old one went with Clear().
  atlas.Build();
  io.FontDefault = fonts_.regular;
}

}  // namespace qel::gui::kit
