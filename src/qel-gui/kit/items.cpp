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

}  // namespace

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

std::optional<ItemRecord> find_item(std::string_view id) {
  for (auto const& i : record().items)
    if (i.id == id) return i;
  return std::nullopt;
}

}  // namespace qel::gui::kit
