#pragma once
// Draws the account dialog host alone, headless (an ImGui context of its
// own, no pixels) or in a real window under Xvfb, with input fed straight
// into ImGui and everything the host carried out recorded.

#include <imgui.h>
#include <imgui_internal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel-gui/app/window/runner.hpp"
#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/screens/dialog_host.hpp"

namespace qel::gui::test {

class DialogBench {
 public:
  struct Options {
    kit::Language language = kit::Language::en;
    bool light = false;
    bool window = false;  // a real window (needs ensure_display())
    bool cjk = false;     // the Chinese faces (always with a window)
    float height = 680;   // of the headless display
  };
  explicit DialogBench(Options o);
  ~DialogBench();

  // The account model's side.
  account::Dialog dialog;
  bool busy = false;
  bool has_error = false;
  std::optional<records::Me> me;
  bool connection_running = false;
  bool claiming = false;
  std::optional<float> inner_height;
  // What the host carried out.
  int error_clears = 0;
  std::vector<account::DialogAction> tasks;
  std::vector<std::string> urls;
  int watches = 0, claims = 0;
  std::string clipboard_copy;  // what the ID copy put on the clipboard

  // Runs frames; the items of the last one.
  void frames(int n = 1);
  std::vector<screens::DialogItem> const& items() const { return items_; }
  screens::DialogItem const* find(std::string_view id_or_text) const;
  bool enabled(std::string_view id_or_text) const;

  // Input for the next frame.
  void type(std::string_view utf8);
  void press(ImGuiKey key, bool ctrl = false, bool shift = false);  // down one frame, then up
  void click(std::string_view id_or_text);                           // press and release over frames
  void click_at(ImVec2 p);
  void focus_field(std::string_view id);                              // a click into it

  window::Pixels pixels() const;
  std::filesystem::path save(std::string const& name) const;
  ImRect modal() const;

 private:
  void draw();
  void apply_input();
  Options o_;
  std::unique_ptr<window::WindowRunner> runner_;
  std::unique_ptr<kit::FontSet> fonts_;
  ImGuiContext* ctx_ = nullptr;
  std::vector<screens::DialogItem> items_;
  std::vector<unsigned> chars_;
  std::optional<int> key_down_, key_up_;
  bool ctrl_ = false, shift_ = false;
  std::optional<ImVec2> mouse_;
  int mouse_phase_ = 0;  // 1 press, 2 release
  window::Pixels pixels_;
  bool last_of_run_ = true;
  class Adapter;
  std::unique_ptr<Adapter> adapter_;
};

}  // namespace qel::gui::test
