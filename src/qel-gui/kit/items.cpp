/*
 * Keeps two process-wide lists, one of item rectangles and one of drawn texts, each stamped with
 * the ImGui frame that filled it. The first record of a new frame empties its list, so no separate
 * reset call is needed.
 */
#include "qel-gui/kit/items.hpp"

#include <imgui_internal.h>

#include "qel-gui/kit/focus.hpp"

namespace qel::gui::kit {
namespace {

struct Record {
  int frame = -1;
  std::vector<ItemRecord> items;
};

Record& record() {
  static Record r;
  return r;
}

struct Texts {
  int frame = -1;
  std::vector<TextRecord> lines;
};

Texts& texts() {
  static Texts t;
  return t;
}

}  // namespace

// The focus layer and the clip rectangle are read from the current state, so call this while the
// item's own window and layer are still open.
void record_item(std::string_view id, ImVec2 min, ImVec2 max, bool enabled, bool focused, bool focusable) {
  auto& r = record();
  int const frame = ImGui::GetFrameCount();
  if (frame != r.frame) {
    r.frame = frame;
    r.items.clear();
  }
  ImRect const clip = ImGui::GetCurrentWindow()->ClipRect;
  r.items.push_back({std::string(id), min, max, enabled, focused, focusable, key_focus().layer(), clip.Min, clip.Max});
}

std::vector<ItemRecord> const& recorded_items() { return record().items; }

void record_text(std::string_view id, std::string_view text, ImVec2 min, ImVec2 max) {
  auto& t = texts();
  int const frame = ImGui::GetFrameCount();
  if (frame != t.frame) {
    t.frame = frame;
    t.lines.clear();
  }
  t.lines.push_back({std::string(id), std::string(text), min, max});
}

std::optional<TextRecord> find_text(std::string_view id) {
  // A frame that drew none of them has none.
  if (texts().frame != ImGui::GetFrameCount()) return std::nullopt;
  for (auto const& l : texts().lines)
    if (l.id == id) return l;
  return std::nullopt;
}

// With no frame check like the one in find_text, this still finds items of an earlier frame until
// a new one records something.
std::optional<ItemRecord> find_item(std::string_view id) {
  for (auto const& i : record().items)
    if (i.id == id) return i;
  return std::nullopt;
}

}  // namespace qel::gui::kit
