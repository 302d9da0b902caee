/*
 * Runs the dialog host one frame at a time, either inside a window runner or in a bare ImGui
 * context. The input methods queue keys, characters and mouse state and then call frames(), during
 * which apply_input() turns the queue into ImGui io fields. draw() copies the public inputs into a
 * dialog context, lets the host work on the dialog, and records its items and effects for the test
 * to read. The item list is rebuilt on each draw, so a pointer from find() must not be kept across
 * frames.
 */
#include "dialog_bench.hpp"

#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include <stdexcept>

#include "harness/harness.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/modal.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/plan_usage.hpp"

namespace qel::gui::test {

class DialogBench::Adapter : public window::WindowApp {
 public:
  explicit Adapter(DialogBench& b) : b_(b) {}
  bool prepare_frame() override { return b_.fonts_->rebuild_if_needed(); }
  void frame(window::FrameContext&) override { b_.draw(); }

 private:
  DialogBench& b_;
};

DialogBench::DialogBench(Options o) : o_(o) {
  if (o_.window) {
    window::WindowOptions wo;
    wo.fixed_frame_seconds = 1.0 / 60;
    wo.no_vsync = true;
    auto r = window::WindowRunner::open(wo);
    if (!r) throw std::runtime_error(r.error().display());
    runner_ = std::move(*r);
    keep_window_libraries();
    fonts_ = std::make_unique<kit::FontSet>(o_.language, std::nullopt);
    fonts_->install();
    runner_->fonts_changed();
    adapter_ = std::make_unique<Adapter>(*this);
    runner_->set_input_hook([this] { apply_input(); });
    // Only the last frame of a run is looked at: reading every frame back
    // would cost more than drawing it.
    runner_->set_frame_hook([this](window::WindowRunner& w) {
      if (last_of_run_) w.read_pixels(pixels_);
    });
  } else {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {960, o_.height};
    io.IniFilename = nullptr;
    // The same key codes as the window's backend.
    int const map[][2] = {{ImGuiKey_Tab, GLFW_KEY_TAB},       {ImGuiKey_Enter, GLFW_KEY_ENTER},
                          {ImGuiKey_Escape, GLFW_KEY_ESCAPE}, {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
                          {ImGuiKey_Space, GLFW_KEY_SPACE},   {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER},
                          {ImGuiKey_A, GLFW_KEY_A},           {ImGuiKey_C, GLFW_KEY_C},
                          {ImGuiKey_V, GLFW_KEY_V},           {ImGuiKey_X, GLFW_KEY_X},
                          {ImGuiKey_LeftArrow, GLFW_KEY_LEFT}, {ImGuiKey_RightArrow, GLFW_KEY_RIGHT},
                          {ImGuiKey_Home, GLFW_KEY_HOME},     {ImGuiKey_End, GLFW_KEY_END},
                          {ImGuiKey_Delete, GLFW_KEY_DELETE}};
    // press() looks its key up in this map to find the KeysDown slot, so a key that a headless
    // test presses needs an entry here.
    for (auto const& m : map) io.KeyMap[m[0]] = m[1];
    if (o_.cjk) {
      fonts_ = std::make_unique<kit::FontSet>(o_.language, std::nullopt);
      fonts_->install();
    }
    unsigned char* px;
    int w, h;
    // Asking for the pixels builds the font atlas, without which NewFrame asserts. The pixels
    // themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  kit::apply_theme(o_.light);
}

DialogBench::~DialogBench() {
  screens::dialog_item_log = nullptr;
  if (ctx_) ImGui::DestroyContext(ctx_);
  adapter_.reset();
  runner_.reset();
  kit::apply_theme(false);
}

void DialogBench::apply_input() {
  ImGuiIO& io = ImGui::GetIO();
  // The release comes before the new press. press(ImGuiKey_A, true) sets the key and Ctrl in its
  // first frame and clears both in the second; with the two blocks swapped, a key would go up in
  // the frame it went down and ImGui would never see it.
  if (key_up_) {
    io.KeysDown[*key_up_] = false;
    key_up_.reset();
    io.KeyCtrl = io.KeyShift = false;
  }
  if (key_down_) {
    io.KeysDown[*key_down_] = true;
    io.KeyCtrl = ctrl_;
    io.KeyShift = shift_;
    key_up_ = std::exchange(key_down_, std::nullopt);
  }
  for (unsigned c : chars_) io.AddInputCharacter(c);
  chars_.clear();
  if (mouse_) io.MousePos = *mouse_;
  // The button is down only in a frame that starts in phase 1. The phases then run 1, 2, 0, one
  // step a frame, so the second frame after a press sees the release.
  io.MouseDown[0] = mouse_phase_ == 1;
  if (mouse_phase_ == 2) mouse_phase_ = 0;
  else if (mouse_phase_ == 1) mouse_phase_ = 2;
}

void DialogBench::draw() {
  kit::key_focus().begin_frame();
  items_.clear();
  screens::dialog_item_log = &items_;
  screens::DialogContext ctx;
  ctx.me = me ? &*me : nullptr;
  ctx.busy = busy;
  ctx.has_error = has_error;
  ctx.daily_claiming = claiming;
  ctx.language = o_.language;
  ctx.connection_running = connection_running;
  ctx.fonts = fonts_ ? &fonts_->fonts() : nullptr;
  ctx.window_inner_height = inner_height;
  ctx.set_clipboard = [this](std::string const& s) { clipboard_copy = s; };
  // The callback dereferences fonts_, so it is set only when a font set exists.
  if (fonts_)
    ctx.plan_usage = [this](records::Entitlement const& e, std::size_t devices, std::size_t online, float width) {
      screens::plan_usage(*fonts_, o_.language, e, devices, online, 1'700'000'000, width);
    };
  screens::DialogEffects fx;
  fx.open_url = [this](std::string const& u) { urls.push_back(u); };
  fx.watch_plan_change = [this] { ++watches; };
  fx.start_claim_daily = [this] { ++claims; };
  fx.start_task = [this](account::DialogAction&& a) { tasks.push_back(std::move(a)); };
  screens::host_frame(dialog, busy, [this] { ++error_clears; }, ctx, fx);
  screens::dialog_item_log = nullptr;
  kit::key_focus().end_frame();
}

void DialogBench::frames(int n) {
  for (int i = 0; i < n; ++i) {
    if (runner_) {
      glfwPollEvents();
      last_of_run_ = i == n - 1;
      runner_->step(*adapter_);
      continue;
    }
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;
    apply_input();
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }
}

// Ids are searched before texts, so an item's text cannot hide another item's id. The result is
// null when neither matches.
screens::DialogItem const* DialogBench::find(std::string_view key) const {
  for (auto const& i : items_)
    if (i.id == key) return &i;
  for (auto const& i : items_)
    if (i.text == key) return &i;
  return nullptr;
}

// Throws for an unknown key, so a control that was not drawn cannot pass for a disabled one.
bool DialogBench::enabled(std::string_view key) const {
  auto const* i = find(key);
  if (!i) throw std::runtime_error("no item " + std::string(key));
  return i->enabled;
}

void DialogBench::type(std::string_view utf8) {
  for (std::uint32_t cp : kit::code_points(utf8)) chars_.push_back(cp);
  frames(1);
}

void DialogBench::press(ImGuiKey key, bool ctrl, bool shift) {
  key_down_ = ImGui::GetIO().KeyMap[key];
  ctrl_ = ctrl;
  shift_ = shift;
  frames(2);
}

// The pointer first rests on the spot for a frame with the button up, so the press lands on
// something already hovered.
void DialogBench::click_at(ImVec2 p) {
  mouse_ = p;
  frames(1);
  mouse_phase_ = 1;
  frames(2);
}

// The enabled flag is not looked at: a click on a dimmed control is still delivered, which lets a
// test show that nothing happens.
void DialogBench::click(std::string_view key) {
  frames(3);  // a dialog opened in the last frames has settled its place
  auto const* i = find(key);
  if (!i) throw std::runtime_error("no item " + std::string(key));
  click_at({(i->min.x + i->max.x) / 2, (i->min.y + i->max.y) / 2});
}

void DialogBench::focus_field(std::string_view id) { click(id); }

window::Pixels DialogBench::pixels() const { return pixels_; }

std::filesystem::path DialogBench::save(std::string const& name) const {
  auto const path = screenshots() / (name + ".png");
  write_png(path, pixels_);
  return path;
}

ImRect DialogBench::modal() const { return kit::last_modal_rect(); }

}  // namespace qel::gui::test
