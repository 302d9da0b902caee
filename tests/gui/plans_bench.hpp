#pragma once
// A headless ImGui context with the interface fonts: a window body is drawn
// for a few frames, the pointer and keys are set between frames, and what
// the body drew is read back from the recorded items.

#include <imgui.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/kit/modal.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/plans_widgets.hpp"

namespace qel::gui::test {

using screens::plans_kit::DrawnItem;

inline window::Pixels::Rgba rgba(kit::Color c) { return {c.r, c.g, c.b, 255}; }

class PlansBench {
 public:
  explicit PlansBench(kit::Language language, bool light = false)
      : previous_(ImGui::GetCurrentContext()), context_(ImGui::CreateContext()) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {960, 680};
    io.DeltaTime = 1.0f / 60;
    io.IniFilename = nullptr;
    io.KeyMap[ImGuiKey_Tab] = 1;
    io.KeyMap[ImGuiKey_Enter] = 2;
    io.KeyMap[ImGuiKey_Space] = 3;
    io.KeyMap[ImGuiKey_KeyPadEnter] = 4;
    kit::apply_theme(light);
    fonts_ = std::make_unique<kit::FontSet>(language, std::nullopt);
    fonts_->install();
  }
  ~PlansBench() {
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous_);
    kit::key_focus().clear();
    kit::apply_theme(false);
  }
  PlansBench(PlansBench const&) = delete;
  PlansBench& operator=(PlansBench const&) = delete;

  kit::FontSet& fonts() { return *fonts_; }
  bool cjk() const { return fonts_->has_cjk(); }
  void set_light(bool light) { kit::apply_theme(light); }

  // One frame of body; returns what it returned.
  template <class Body>
  auto frame(Body&& body) {
    if (fonts_->pending()) fonts_->install();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse_;
    io.MouseDown[0] = down_;
    for (int k = 1; k <= 4; ++k) io.KeysDown[k] = key_ == k;
    ImGui::NewFrame();
    kit::key_focus().begin_frame();
    auto result = body();
    items_ = screens::plans_kit::drawn_items();
    kit::key_focus().end_frame();
    ImGui::EndFrame();
    key_ = 0;
    return result;
  }
  // Frames until the glyphs the body asked for are in the atlas.
  template <class Body>
  auto settle(Body&& body) {
    frame(body);
    frame(body);
    return frame(body);
  }
  // Hover, press, release over the centre of a recorded item; the body's
  // result of the releasing frame.
  template <class Body>
  auto click(DrawnItem const& item, Body&& body) {
    mouse_ = {(item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2};
    frame(body);
    down_ = true;
    frame(body);
    down_ = false;
    auto r = frame(body);
    mouse_ = {-1000, -1000};
    frame(body);
    return r;
  }
  // A key pressed in the next frame (1 Tab, 2 Enter, 3 Space).
  template <class Body>
  auto key(int k, Body&& body) {
    key_ = k;
    auto r = frame(body);
    frame(body);  // released
    return r;
  }

  std::vector<DrawnItem> const& items() const { return items_; }
  std::optional<DrawnItem> item(std::string const& id) const {
    for (auto const& i : items_)
      if (i.id == id) return i;
    return std::nullopt;
  }
  std::vector<std::string> ids(DrawnItem::Kind kind) const {
    std::vector<std::string> out;
    for (auto const& i : items_)
      if (i.kind == kind) out.push_back(i.id.empty() ? i.text : i.id);
    return out;
  }
  bool has_text(std::string const& text) const {
    return std::any_of(items_.begin(), items_.end(), [&](auto const& i) { return i.text == text; });
  }

 private:
  ImGuiContext* previous_;
  ImGuiContext* context_;
  std::unique_ptr<kit::FontSet> fonts_;
  std::vector<DrawnItem> items_;
  ImVec2 mouse_{-1000, -1000};
  bool down_ = false;
  int key_ = 0;
};

// A body inside the shell's prompt frame.
template <class Body>
auto in_modal(char const* id, Body&& body) {
  return [id, body] {
    kit::begin_modal(id);
    auto r = body();
    kit::end_modal();
    return r;
  };
}

}  // namespace qel::gui::test
