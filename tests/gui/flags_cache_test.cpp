// Country flags: the compiled-in pictures, the one cache and what is painted.

#include <gtest/gtest.h>
#include <imgui.h>

#include <map>
#include <string>
#include <vector>

#include "home_bench.hpp"
#include "qel-gui/kit/color.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/flags.hpp"

namespace qel::gui {
namespace {

using screens::FlagCache;

// Records every texture asked for; ids count up from 1.
struct FakeTextures : screens::TextureFactory {
  // One request to make a texture. The pixels are copied, because the span given to make() only
  // borrows them and the tests read them later.
  struct Made {
    std::string name;
    int width, height;
    std::vector<unsigned char> rgba;
  };
  // Kept in call order, so entry i belongs to id i + 1.
  std::vector<Made> made;
  // Stores the request before taking the size as the id, so the first id is 1 and a null id is not
  // handed out.
  std::optional<ImTextureID> make(std::string const& name, int w, int h, std::span<unsigned char const> rgba) override {
    made.push_back({name, w, h, {rgba.begin(), rgba.end()}});
    return reinterpret_cast<ImTextureID>(std::uintptr_t(made.size()));
  }
};

// Counts draw commands, not pictures. ImGui merges neighbouring quads with the same texture and
// clip rectangle, so two flags may well give 1, and callers can ask only for a minimum.
int images_with(ImDrawList const& list, ImTextureID id) {
  int n = 0;
  for (auto const& c : list.CmdBuffer)
    if (c.TextureId == id && c.ElemCount > 0) ++n;
  return n;
}

// Compares the packed colour exactly, alpha included, so the same white at another alpha does not
// match.
bool has_colour(ImDrawList const& list, std::uint32_t col) {
  for (auto const& v : list.VtxBuffer)
    if (v.col == col) return true;
  return false;
}

TEST(FlagsCache, CompiledInPicturesAreTheTwentyFourFlagsAtTheirSizes) {
  // Lists only the nine flags whose height is not 27; the lookup below falls back to 27 for the
  // other fifteen.
  std::map<std::string, int> const heights{{"ae", 20}, {"au", 20}, {"ca", 20}, {"gb", 20}, {"my", 20},
                                           {"ph", 20}, {"us", 21}, {"de", 24}, {"br", 28}};
  // The order counts as well as the set: row i of the table must be entry i here, and jp at index
  // 11 is used again for the pixel checks.
  std::vector<std::string> const order{"ae", "au", "br", "ca", "cn", "de", "fr", "gb", "hk", "id", "in", "jp",
                                       "kr", "mo", "my", "nl", "ph", "ru", "sg", "th", "tr", "tw", "us", "vn"};
  ASSERT_EQ(screens::flag_pictures.size(), order.size());
  FakeTextures textures;
  FlagCache cache(screens::flag_pictures, textures);
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto const& row = screens::flag_pictures[i];
    EXPECT_EQ(row.name, order[i]);
    // Indexed PNG within the sizes the pictures are made to.
    EXPECT_GE(row.bytes.size(), 99u) << row.name;
    EXPECT_LE(row.bytes.size(), 556u) << row.name;
    // Stops the test before index 25 is read, which the expectations on the size above would not
    // do.
    ASSERT_GE(row.bytes.size(), 26u);
    // A PNG starts with 8 signature bytes, 8 for the IHDR length and name, 4 + 4 for width and
    // height and 1 for the bit depth, so index 25 is the colour type. Type 3 means a palette.
    EXPECT_EQ(row.bytes[25], 3) << row.name << ": colour type";
    auto const t = cache.texture(order[i]);
    ASSERT_TRUE(t) << row.name;
    int const h = heights.count(order[i]) ? heights.at(order[i]) : 27;
    EXPECT_EQ(t->width, 40) << row.name;
    EXPECT_EQ(t->height, h) << row.name;
    // Each code is asked for once in this loop, so the last texture made is the one for this row.
    auto const& m = textures.made.back();
    EXPECT_EQ(m.name, "flag-" + order[i]);
    ASSERT_EQ(m.rgba.size(), std::size_t(40 * h * 4));
    // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4.
    for (std::size_t a = 3; a < m.rgba.size(); a += 4) ASSERT_EQ(m.rgba[a], 255) << row.name << " is opaque";
  }
  // Japan: white field with a red disc in the middle.
  auto const& jp = textures.made[11];
  // Points at the red byte of a pixel in rows of 40. For the middle at (20, 13) that is (13 * 40 +
  // 20) * 4 = 2160.
  auto px = [&](int x, int y) { return &jp.rgba[std::size_t((y * 40 + x) * 4)]; };
  EXPECT_GT(px(2, 2)[0], 230);
  EXPECT_GT(px(2, 2)[2], 230);
  EXPECT_GT(px(20, 13)[0], 150);
  // Red is high in the white field too, so it is the low blue that tells the disc from the field.
  EXPECT_LT(px(20, 13)[2], 90);
}

// The first spelling decodes and makes the texture. The other two must find that entry, so the
// code is folded to one case before the lookup.
TEST(FlagsCache, OneEntryPerCodeInAnyCaseDecodedOnce) {
  FakeTextures textures;
  FlagCache cache(screens::flag_pictures, textures);
  auto const a = cache.texture("JP");
  auto const b = cache.texture("jp");
  auto const c = cache.texture("Jp");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->id, c->id);
  ASSERT_EQ(textures.made.size(), 1u);
  EXPECT_EQ(textures.made[0].name, "flag-jp");
  EXPECT_EQ(cache.decodes(), 1u);
}

TEST(FlagsCache, CodesWithoutPictureNeverDecode) {
  FakeTextures textures;
  FlagCache cache(screens::flag_pictures, textures);
  // "jpn" begins with a known code, so a match on the first two letters would wrongly find Japan.
  // The last entry has three bytes, of which two form one accented letter.
  for (std::string_view code : {"xx", "q", "", "jpn", "JPN", "j", "j p", "\xc3\xa9s"}) {
    EXPECT_FALSE(cache.texture(code)) << code;
  }
  EXPECT_EQ(cache.decodes(), 0u);
  EXPECT_TRUE(textures.made.empty());
}

TEST(FlagsCache, AFailedDecodeStoresNothingAndIsTriedAgain) {
  // Starts like a PNG but breaks off inside the signature, so the row is found and its decoding
  // fails.
  static unsigned char const broken[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  screens::EmbeddedFile const rows[] = {{"zz", broken}};
  FakeTextures textures;
  FlagCache cache(rows, textures);
  EXPECT_FALSE(cache.texture("zz"));
  EXPECT_FALSE(cache.texture("ZZ"));
  // decodes() counts attempts, failed ones included. Both spellings tried again, as no failure was
  // remembered.
  EXPECT_EQ(cache.decodes(), 2u);
  EXPECT_TRUE(textures.made.empty());
}

TEST(FlagsCache, PaintsTheTextureTwiceInAFrameFromOneDecode) {
  test::HomeBench bench;
  FakeTextures textures;
  FlagCache cache(screens::flag_pictures, textures);
  kit::apply_theme(false);
  auto const& list = bench.frame([&](ImDrawList& l) {
    screens::flag_image(l, {10, 10}, {48, 36}, "de", cache);
    screens::flag_image(l, {10, 60}, {48, 86}, "DE", cache);
  });
  EXPECT_EQ(cache.decodes(), 1u);
  // The id FakeTextures gives to its first texture, which fits because both flags share the one
  // decode.
  ImTextureID const id = reinterpret_cast<ImTextureID>(std::uintptr_t(1));
  EXPECT_GE(images_with(list, id), 1);
  // The image quads cover the rectangles: uv 0..1 at the corners.
  int corners = 0;
  // Takes the top left corner of the first flag and the bottom right corner of the second, one
  // vertex each. A total of 2 therefore shows that both were drawn and that the whole picture was
  // used.
  for (auto const& v : list.VtxBuffer)
    if ((v.pos.x == 10 && v.pos.y == 10 && v.uv.x == 0 && v.uv.y == 0) ||
        (v.pos.x == 48 && v.pos.y == 86 && v.uv.x == 1 && v.uv.y == 1))
      ++corners;
  EXPECT_EQ(corners, 2);
  // Dark outline: white at alpha 30.
  EXPECT_TRUE(has_colour(list, kit::Color::straight(255, 255, 255, 30).imgui()));
  // The next frame in the light look: the light outline, no new decode.
  kit::apply_theme(true);
  // The texture was made under the dark theme and is used again here, so the outline has to be
  // chosen while painting and not kept with the cached flag.
  auto const& light = bench.frame([&](ImDrawList& l) { screens::flag_image(l, {10, 10}, {48, 36}, "de", cache); });
  EXPECT_TRUE(has_colour(light, kit::Color::straight(0, 0, 0, 22).imgui()));
  EXPECT_FALSE(has_colour(light, kit::Color::straight(255, 255, 255, 30).imgui()));
  EXPECT_EQ(cache.decodes(), 1u);
  // The theme is shared state, so it is put back to dark for the tests that run after this one.
  kit::apply_theme(false);
}

TEST(FlagsCache, PlaceholderBoxWithTheCodesLetters) {
  test::HomeBench bench;
  FakeTextures textures;
  FlagCache cache(screens::flag_pictures, textures);
  struct Case {
    std::string_view code;
    int glyphs;  // letters painted
  };
  for (bool light : {false, true}) {
    kit::apply_theme(light);
    // None of these has a picture. The empty code still gets its box, but no letters, and a long
    // code is not cut to two.
    for (auto c : {Case{"xx", 2}, Case{"q", 1}, Case{"", 0}, Case{"abc", 3}}) {
      auto const& list = bench.frame([&](ImDrawList& l) { screens::flag_image(l, {0, 0}, {38, 26}, c.code, cache); });
      auto const fill = light ? kit::Color::straight(0, 0, 0, 18) : kit::Color::straight(255, 255, 255, 24);
      EXPECT_TRUE(has_colour(list, fill.imgui())) << c.code;
      // Each letter is one quad (4 vertices) in the muted text colour.
      auto const muted = light ? kit::Color::rgb(0x565b6c) : kit::Color::rgb(0x9a9aa8);
      int n = 0;
      // Adds 1 for each vertex in the muted colour: "xx" gives 8, "abc" gives 12 and the empty
      // code gives 0.
      for (auto const& v : list.VtxBuffer) n += v.col == muted.imgui();
      EXPECT_EQ(n, c.glyphs * 4) << c.code;
    }
  }
  kit::apply_theme(false);
  EXPECT_EQ(cache.decodes(), 0u);
  // The letters are upper-cased: the glyphs of "XX", not those of "xx".
  auto const& list = bench.frame([&](ImDrawList& l) { screens::flag_image(l, {0, 0}, {38, 26}, "xx", cache); });
  ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  // U0 is the left edge of a glyph in the font texture. A painted letter's left vertices carry
  // exactly this value, which tells X from x although both have the same colour.
  float const upper = font->FindGlyph('X')->U0, lower = font->FindGlyph('x')->U0;
  // Both are tracked, because finding the upper-case glyph alone would not rule out that the
  // lower-case one was painted too.
  bool saw_upper = false, saw_lower = false;
  for (auto const& v : list.VtxBuffer) {
    saw_upper = saw_upper || v.uv.x == upper;
    saw_lower = saw_lower || v.uv.x == lower;
  }
  EXPECT_TRUE(saw_upper);
  EXPECT_FALSE(saw_lower);
}

}  // namespace
}  // namespace qel::gui
