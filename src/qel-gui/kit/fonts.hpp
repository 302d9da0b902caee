#pragma once
// Interface fonts: a Chinese face (Traditional for zh-Hant, else Simplified)
// that also carries the Latin letters, DejaVu for symbols, a bold face and a
// monospace face. The atlas holds the texts of the table, the common Hanzi
// and whatever new code points frames have asked for; it is re-baked between
// frames when new ones arrive.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel-gui/kit/texts.hpp"

struct ImFont;

namespace qel::gui::kit {

struct FontCandidate {
  std::filesystem::path path;
  int face = 0;  // index inside a collection
};

// The Chinese-glyph candidates in the order they are tried. The Windows rows
// come only with WINDIR; on a collection the face follows the language.
std::vector<FontCandidate> cjk_font_candidates(std::optional<std::string> windir, Language language);

// Bytes of a font file kept for the life of the process (the atlas points
// into them).
struct FontBytes {
  std::filesystem::path path;
  int face = 0;
  std::vector<unsigned char> data;
};

// The first candidate that can be read and that stb_truetype can open at
// its face; unreadable and unusable ones are skipped without a word.
std::shared_ptr<FontBytes const> load_first_font(std::vector<FontCandidate> const& candidates);

struct Fonts {
  ImFont* regular = nullptr;  // body text, 14 points
  ImFont* bold = nullptr;     // headings
  ImFont* mono = nullptr;     // log lines
  float regular_size = 14;
  float bold_size = 26;
  float mono_size = 11;
};

class FontSet {
 public:
  // Looks for the faces; without a Chinese face the interface is English.
  FontSet(Language language, std::optional<std::string> windir);
  explicit FontSet(std::shared_ptr<FontBytes const> cjk);  // a given face (tests)

  bool has_cjk() const { return cjk_ != nullptr; }
  std::shared_ptr<FontBytes const> const& cjk() const { return cjk_; }

  // Builds the atlas into the current ImGui context.
  void install();
  // Notes the code points of a text the next frames draw; true when one is
  // new and a face has it (the atlas is then re-baked before the next frame).
  bool want(std::string_view utf8);
  // Re-bakes when want() found new code points; true when the atlas changed
  // and the renderer must upload it again.
  bool rebuild_if_needed();
  // A re-bake is due before the next frame.
  bool pending() const;
  // Where the ink of a text sits below the middle of its row, in units of
  // the font size, read from the Chinese face's glyph boxes; none without
  // glyphs.
  std::optional<float> ink_centre(std::string_view utf8) const;
  // Vertical offset of the Chinese face in units of its size (glyph centring).
  void set_vertical_offset(float factor);
  float vertical_offset() const { return offset_factor_; }

  Fonts const& fonts() const { return fonts_; }
  std::size_t extra_code_points() const { return extra_.size(); }

 private:
  bool face_has(std::uint32_t cp) const;
  std::shared_ptr<FontBytes const> cjk_, symbols_, bold_, mono_;
  std::set<std::uint32_t> extra_, tried_;
  bool dirty_ = false;
  float offset_factor_ = 0;
  Fonts fonts_;
  std::vector<std::uint16_t> ranges_;  // kept while the atlas lives
  std::vector<std::uint16_t> small_ranges_;
  std::vector<std::uint16_t> symbol_ranges_;
};

// Decodes UTF-8 into code points (bad bytes are skipped).
std::vector<std::uint32_t> code_points(std::string_view utf8);

}  // namespace qel::gui::kit
