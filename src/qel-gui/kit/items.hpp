#pragma once
// The kit's record of the items a frame laid out: id, rectangle and whether
// it was enabled. Tests find a control by its id here instead of guessing
// where a layout put it.

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::gui::kit {

struct ItemRecord {
  std::string id;
  ImVec2 min, max;
  bool enabled = true;
  bool focused = false;    // holds the keyboard focus
  bool focusable = false;  // takes part in the Tab chain when enabled
  int layer = 0;           // the focus layer it was drawn in (modals above 0)
  ImVec2 clip_min, clip_max;  // the part of its window it shows in
};

// Called by the kit's hit areas; a new frame starts a new record.
void record_item(std::string_view id, ImVec2 min, ImVec2 max, bool enabled, bool focused = false,
                 bool focusable = false);
// The items of the last frame that recorded any.
std::vector<ItemRecord> const& recorded_items();
std::optional<ItemRecord> find_item(std::string_view id);

// The words of a line the frame drew for the user to read (a notice, a
// status line), where it drew them: tests compare them with the words they
// expect in each language.
struct TextRecord {
  std::string id;
  std::string text;
  ImVec2 min, max;
};
void record_text(std::string_view id, std::string_view text, ImVec2 min, ImVec2 max);
// The texts of the last frame that recorded any; the first of that id.
std::optional<TextRecord> find_text(std::string_view id);

}  // namespace qel::gui::kit
