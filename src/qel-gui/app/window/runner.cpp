/*
 * Runs one GLFW window and draws an ImGui interface in it, a frame at a time. open() brings up
 * GLFW, the window, the ImGui context and the render backend in that order, and the destructor
 * takes them down in reverse. run() sleeps until there is input, a posted command or a repaint
 * deadline, then calls step(), which applies commands, follows a drag, feeds keys, lets the app
 * build its frame, draws it and carries out the frame's requests. The window callbacks never draw:
 * they leave marks, queued keys or a pending close for the loop to pick up.
 */
#include "qel-gui/app/window/runner.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <stb_image.h>
#include <backends/imgui_impl_glfw.h>

#include "qel-gui/app/window/backend.hpp"
#include "qel-observe/log.hpp"

#include <algorithm>
#include <cmath>

namespace qel::gui::window {
namespace {

// Null until open() has stored the runner in the window, so callers check the result.
WindowRunner* runner_of(GLFWwindow* w) { return static_cast<WindowRunner*>(glfwGetWindowUserPointer(w)); }

// Every input callback marks that the loop should draw a couple of frames:
// ImGui settles hover and release states one frame after the event.
struct InputMark {
  // run() clears this before it polls or waits and reads it afterwards; GLFW calls the callbacks
  // from inside those calls, on the same thread.
  static inline thread_local bool seen = false;
};

void on_cursor(GLFWwindow*, double, double) { InputMark::seen = true; }
void on_mouse(GLFWwindow*, int, int, int) { InputMark::seen = true; }
void on_scroll(GLFWwindow*, double, double) { InputMark::seen = true; }
void on_focus(GLFWwindow*, int) { InputMark::seen = true; }
void on_size(GLFWwindow*, int, int) { InputMark::seen = true; }
void on_refresh(GLFWwindow*) { InputMark::seen = true; }

// The open window's runner; one at a time.
std::atomic<WindowRunner*> open_runner{nullptr};

}  // namespace

// The window's key and character callbacks: events wait in the runner's
// queue and reach ImGui's backend at the start of a frame.
struct InputQueueing {
  static void key(GLFWwindow* w, int key, int scancode, int action, int mods) {
    InputMark::seen = true;
    if (auto* self = runner_of(w)) self->keys_.push(KeyEvent{key, scancode, action, mods});
  }
  static void text(GLFWwindow* w, unsigned code_point) {
    InputMark::seen = true;
    if (auto* self = runner_of(w)) self->keys_.push(CharEvent{code_point});
  }
};

namespace {

// GLFW reports the reason for a failure only through its callback, so the text is kept here for
// open() to put into its error.
std::string last_glfw_error;
void on_glfw_error(int, char const* text) { last_glfw_error = text ? text : "unknown GLFW error"; }

}  // namespace

// May be called from any thread. The empty event wakes a loop blocked in glfwWaitEvents(), and it
// is posted after the lock is released, so the woken loop does not have to wait for the mutex.
void CommandQueue::push(WindowCommand command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
  }
  glfwPostEmptyEvent();
}

// Takes the whole batch and leaves an empty list, so a command pushed while the batch is being
// applied waits for the next call.
std::vector<WindowCommand> CommandQueue::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(commands_, {});
}

// The order of the checks decides: a software renderer is cpu whatever its vendor, and a virtual
// GPU is recognised before its memory type is looked at. Without an answer from the driver the
// kind is other.
DeviceKind device_kind(std::optional<RendererQuery> const& q) {
  if (!q) return DeviceKind::other;
  if (!q->accelerated) return DeviceKind::cpu;
  // virtio-gpu (virgl), VMware SVGA, VirtualBox.
  if (q->vendor_id == 0x1af4 || q->vendor_id == 0x15ad || q->vendor_id == 0x80ee) return DeviceKind::virtual_gpu;
  return q->unified_memory ? DeviceKind::integrated : DeviceKind::discrete;
}

// The decoder is asked for 4 channels whatever the PNG holds, so a 48 by 48 icon gives 48 * 48 * 4
// = 9216 bytes. If decoding fails the icon fields are emptied, and open() then sets no icon.
bool set_icon_from_png(WindowOptions& options, std::span<unsigned char const> png) {
  int w = 0, h = 0, channels = 0;
  unsigned char* px = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &channels, 4);
  if (!px) {
    options.icon_rgba.clear();
    options.icon_width = options.icon_height = 0;
    return false;
  }
  options.icon_rgba.assign(px, px + std::size_t(w) * h * 4);
  options.icon_width = w;
  options.icon_height = h;
  stbi_image_free(px);
  return true;
}

// Coordinates outside the image read its nearest edge pixel: at width 10, (12, 1) becomes (9, 1),
// byte offset (10 + 9) * 4 = 76. The image must have at least one pixel.
Pixels::Rgba Pixels::at(int x, int y) const {
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  auto const* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Works from the geometry at the start of the drag, s, and the total movement since then, not from
// the last step. Without a direction the window only moves. A corner counts as both of its edges,
// so width and height are handled independently.
DragGeometry drag_geometry(std::optional<ResizeDirection> direction, DragGeometry s, int dx, int dy,
                           int min_width, int min_height) {
  if (!direction) return {s.x + dx, s.y + dy, s.width, s.height};
  auto const d = *direction;
  bool const west = d == ResizeDirection::west || d == ResizeDirection::north_west || d == ResizeDirection::south_west;
  bool const east = d == ResizeDirection::east || d == ResizeDirection::north_east || d == ResizeDirection::south_east;
  bool const north = d == ResizeDirection::north || d == ResizeDirection::north_west || d == ResizeDirection::north_east;
  bool const south = d == ResizeDirection::south || d == ResizeDirection::south_west || d == ResizeDirection::south_east;
  DragGeometry g = s;
  if (east) g.width = std::max(min_width, s.width + dx);
  if (south) g.height = std::max(min_height, s.height + dy);
  // Moving the left or top edge keeps the opposite edge where it was.
  if (west) {
    // The width is clamped first and x derived from it, so the right edge holds even at the
    // minimum. With x 100, width 800, minimum 640 and dx 200, the width is 640 and x is 260; the
    // right edge stays at 900.
    g.width = std::max(min_width, s.width - dx);
    g.x = s.x + s.width - g.width;
  }
  if (north) {
    g.height = std::max(min_height, s.height - dy);
    g.y = s.y + s.height - g.height;
  }
  return g;
}

Result<std::unique_ptr<WindowRunner>> WindowRunner::open(WindowOptions options) {
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) return fail("could not start GLFW: " + last_glfw_error);
  // Hints persist between windows, so they go back to defaults first; all of them must be set
  // before glfwCreateWindow().
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
  if (options.api == GraphicsApi::vulkan) vulkan_window_hints();
  else opengl_window_hints();
  glfwWindowHint(GLFW_VISIBLE, options.visible ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_MAXIMIZED, options.maximized ? GLFW_TRUE : GLFW_FALSE);
  // Drops any earlier message, so that the text below belongs to this window's creation.
  last_glfw_error.clear();
  GLFWwindow* w = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (!w) {
    auto text = "could not create the window: " + last_glfw_error;
    // No runner owns GLFW yet, so it is shut down by hand here; once window_ is set the destructor
    // does it.
    glfwTerminate();
    return fail(std::move(text));
  }
  std::unique_ptr<WindowRunner> r(new WindowRunner());
  r->window_ = w;
  r->options_ = options;
  // Must come before the callbacks are installed, as they find the runner through this pointer.
  glfwSetWindowUserPointer(w, r.get());
  glfwSetWindowSizeLimits(w, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (options.position) glfwSetWindowPos(w, options.position->first, options.position->second);
  if (!options.icon_rgba.empty()) {
    GLFWimage icon{options.icon_width, options.icon_height, r->options_.icon_rgba.data()};
    glfwSetWindowIcon(w, 1, &icon);
  }

  // Our callbacks first: the ImGui backend chains to them.
  glfwSetCursorPosCallback(w, on_cursor);
  glfwSetMouseButtonCallback(w, on_mouse);
  glfwSetScrollCallback(w, on_scroll);
  glfwSetWindowFocusCallback(w, on_focus);
  glfwSetWindowSizeCallback(w, on_size);
  glfwSetWindowRefreshCallback(w, on_refresh);
  // A close request is reported to the next frame, which may cancel it.
  glfwSetWindowCloseCallback(w, [](GLFWwindow* win) {
    // GLFW has already raised its own close flag by now. It is lowered again, and close_pending_
    // alone carries the request to the next frame.
    glfwSetWindowShouldClose(win, GLFW_FALSE);
    if (auto* self = runner_of(win)) self->close_pending_ = true;
    InputMark::seen = true;
  });

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the layout is stored
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;  // the frame sets the cursor
  auto backend = options.api == GraphicsApi::vulkan ? make_vulkan_backend(w, options) : make_opengl_backend(w, options);
  // On failure the runner's destructor takes the context, the window and GLFW down.
  if (!backend) return fail(std::move(backend.error()));
  r->backend_ = std::move(*backend);
  // Keys and text go through our queue; the backend takes them from there.
  glfwSetKeyCallback(w, InputQueueing::key);
  glfwSetCharCallback(w, InputQueueing::text);

  // The order is a contract with apply_requests(), which picks a cursor by its index here: 0
  // arrow, 1 vertical, 2 horizontal, 3 and 4 the diagonals, 5 hand.
  int const shapes[6] = {GLFW_ARROW_CURSOR, GLFW_VRESIZE_CURSOR, GLFW_HRESIZE_CURSOR,
                         // GLFW 3.3 has no diagonal resize cursors: the crosshair stands in.
                         GLFW_CROSSHAIR_CURSOR, GLFW_CROSSHAIR_CURSOR, GLFW_HAND_CURSOR};
  for (int i = 0; i < 6; ++i) r->cursors_[i] = glfwCreateStandardCursor(shapes[i]);
  // Published last, so current() does not hand out a runner whose open() is still under way or has
  // failed.
  open_runner = r.get();
  return r;
}

WindowRunner* WindowRunner::current() { return open_runner.load(); }

WindowRunner::~WindowRunner() {
  if (!window_) return;
  WindowRunner* self = this;
  // Clears the pointer only if it names this runner; one that failed in open() was never published
  // and must not unseat another.
  open_runner.compare_exchange_strong(self, nullptr);
  // The backend goes first, because its shutdown still needs both the ImGui context and the
  // window.
  backend_.reset();
  ImGui::DestroyContext();
  for (auto* c : cursors_)
    if (c) glfwDestroyCursor(static_cast<GLFWcursor*>(c));
  glfwDestroyWindow(window_);
  glfwTerminate();
}

std::string const& WindowRunner::renderer_name() const { return backend_->adapter().name; }
AdapterInfo const& WindowRunner::adapter() const { return backend_->adapter(); }

std::optional<ImTextureID> WindowRunner::make_texture(std::string const& name, int width, int height,
                                                      std::span<unsigned char const> rgba) {
  return backend_->make_texture(name, width, height, rgba);
}

void WindowRunner::add_image(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max) {
  backend_->add_image(list, id, min, max);
}

// Passes on only as many events as one frame can tell apart; the rest stay in keys_, and run()
// keeps drawing without a wait until they are gone.
void WindowRunner::feed_keys() {
  for (auto const& e : keys_.take_frame()) {
    if (auto const* k = std::get_if<KeyEvent>(&e)) ImGui_ImplGlfw_KeyCallback(window_, k->key, k->scancode, k->action, k->mods);
    else ImGui_ImplGlfw_CharCallback(window_, std::get<CharEvent>(e).code_point);
  }
}

void WindowRunner::wake() const { glfwPostEmptyEvent(); }

void WindowRunner::apply_commands() {
  for (auto c : commands_->take()) {
    switch (c) {
      case WindowCommand::show:
        glfwShowWindow(window_);
        break;
      case WindowCommand::restore:
        // glfwRestoreWindow() would also undo a maximized state, so it is called only when the
        // window is iconified.
        if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) glfwRestoreWindow(window_);
        break;
      case WindowCommand::focus:
        glfwFocusWindow(window_);
        break;
    }
    // Asks for one more frame after this one, so the loop polls next time instead of blocking.
    extra_frames_ = std::max(extra_frames_, 1);
  }
}

ViewportInfo WindowRunner::viewport_info() {
  ViewportInfo v;
  v.focused = glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0;
  v.maximized = glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) != 0;
  v.minimized = glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0;
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetWindowPos(window_, &x, &y);
  glfwGetWindowSize(window_, &w, &h);
  // The window has no system decorations, so the outer and inner rectangles are the same.
  WindowRect rect{float(x), float(y), float(w), float(h)};
  v.outer = rect;
  v.inner = rect;
  // Reading the request also clears it, so a close is reported to exactly one frame. Calling this
  // twice in a frame would lose it.
  v.close_requested = std::exchange(close_pending_, false);
  return v;
}

// GLFW gives the cursor relative to the window, which itself moves during the drag, so the
// window's position is added to compare in screen coordinates. A drag begun at window x 100,
// cursor 50 starts at 150; moving 20 to the right gives dx 20, both before the window follows (100
// + 70) and after (120 + 50).
void WindowRunner::follow_drag() {
  if (!drag_) return;
  // The button is polled rather than awaited as an event, so the drag ends at the first frame that
  // finds it up.
  if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
    drag_.reset();
    return;
  }
  double cx = 0, cy = 0;
  int wx = 0, wy = 0;
  glfwGetCursorPos(window_, &cx, &cy);
  glfwGetWindowPos(window_, &wx, &wy);
  int const dx = int(std::lround(wx + cx - drag_->start_x));
  int const dy = int(std::lround(wy + cy - drag_->start_y));
  auto g = drag_geometry(drag_->direction, {drag_->win_x, drag_->win_y, drag_->win_w, drag_->win_h}, dx, dy,
                         options_.min_width, options_.min_height);
  int cw = 0, ch = 0;
  glfwGetWindowSize(window_, &cw, &ch);
  // Position and size are sent only when they differ from the current ones, so holding the mouse
  // still asks nothing of the window system.
  if (g.x != wx || g.y != wy) glfwSetWindowPos(window_, g.x, g.y);
  if (g.width != cw || g.height != ch) glfwSetWindowSize(window_, g.width, g.height);
}

void WindowRunner::apply_requests(ViewportRequests const& q) {
  if (q.minimize) glfwIconifyWindow(window_);
  if (q.maximize) glfwMaximizeWindow(window_);
  if (q.restore) glfwRestoreWindow(window_);
  if (q.start_move || q.start_resize) {
    Drag d;
    double cx = 0, cy = 0;
    glfwGetCursorPos(window_, &cx, &cy);
    glfwGetWindowPos(window_, &d.win_x, &d.win_y);
    glfwGetWindowSize(window_, &d.win_w, &d.win_h);
    d.start_x = d.win_x + cx;
    d.start_y = d.win_y + cy;
    // Left empty for a plain move, which drag_geometry() reads as keeping the size. If both
    // requests are set, the resize wins.
    if (q.start_resize) d.direction = *q.start_resize;
    drag_ = d;
  }
  int shape = 0;
  if (q.cursor) {
    switch (*q.cursor) {
      case CursorShape::arrow: shape = 0; break;
      case CursorShape::resize_ns: shape = 1; break;
      case CursorShape::resize_ew: shape = 2; break;
      case CursorShape::resize_nwse: shape = 3; break;
      case CursorShape::resize_nesw: shape = 4; break;
      case CursorShape::hand: shape = 5; break;
    }
  } else if (ImGui::GetMouseCursor() == ImGuiMouseCursor_Hand) {
    // Without a cursor request from the frame, ImGui's hand is the only shape taken over; its
    // other shapes show as the arrow.
    shape = 5;
  }
  glfwSetCursor(window_, static_cast<GLFWcursor*>(cursors_[shape]));
  if (q.repaint_after) {
    auto const at = std::chrono::steady_clock::now() + *q.repaint_after;
    // The earliest deadline wins: with one due in 500 ms, a request for 100 ms replaces it and one
    // for 2 s is dropped.
    if (!deadline_ || at < *deadline_) deadline_ = at;
  }
  if (q.close) {
    // A close asked for by the app takes the same path as one from the window system: the next
    // frame sees it as close_requested and may still cancel it.
    close_pending_ = true;
    extra_frames_ = std::max(extra_frames_, 1);
  }
}

// Draws one frame and returns false once the window is closed. A close is settled after the frame
// is presented, and that frame's other requests are then dropped.
bool WindowRunner::step(WindowApp& app) {
  if (closed_) return false;
  apply_commands();
  follow_drag();
  if (app.prepare_frame()) fonts_dirty_ = true;
  // The flag is handed over once, so the atlas goes up again only after prepare_frame() reports a
  // change.
  if (auto drawable = backend_->new_frame(std::exchange(fonts_dirty_, false)); !drawable) {
    observe::log_error("qel_gui", {observe::Field{"error", drawable.error().display()}},
                       "the renderer cannot draw the window; it closes");
    failure_ = std::move(drawable.error());
    closed_ = true;
    glfwHideWindow(window_);
    return false;
  }
  // Each frame starts without a deadline; if the app still wants a later repaint, it has to ask
  // again in this frame.
  deadline_.reset();
  ImGui_ImplGlfw_NewFrame();
  feed_keys();
  // Has to follow ImGui_ImplGlfw_NewFrame(), which writes the measured time into DeltaTime, and
  // precede ImGui::NewFrame(), which uses it.
  if (options_.fixed_frame_seconds) ImGui::GetIO().DeltaTime = float(*options_.fixed_frame_seconds);
  if (input_hook_) input_hook_();
  ImGui::NewFrame();
  FrameContext frame{viewport_info(), {}};
  app.frame(frame);
  ImGui::Render();
  app.after_render();
  backend_->render(ImGui::GetDrawData());
  ++frames_;
  // Runs while the drawn image is still unpresented, which is what read_pixels() needs.
  if (frame_hook_) frame_hook_(*this);
  backend_->present();
  if (frame.viewport.close_requested && !frame.requests.cancel_close) {
    closed_ = true;
    glfwHideWindow(window_);
    return false;
  }
  apply_requests(frame.requests);
  return true;
}

void WindowRunner::run(WindowApp& app) {
  while (!closed_) {
    InputMark::seen = false;
    // Keys still queued need frames of their own, without waiting for more input.
    if (extra_frames_ > 0 || drag_ || !keys_.empty()) {
      glfwPollEvents();
    } else if (deadline_) {
      // A deadline already past gives a value of zero or less, and the loop then polls and draws
      // at once.
      auto const left = std::chrono::duration<double>(*deadline_ - std::chrono::steady_clock::now()).count();
      if (left > 0) glfwWaitEventsTimeout(left);
      else glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
    // Input yields three frames: its own with the count at 2, then one each as the count falls to
    // 1 and to 0, after which the loop may sleep again.
    if (InputMark::seen) extra_frames_ = 2;
    else if (extra_frames_ > 0) --extra_frames_;
    // Woken only by the empty event and nothing is due: a command arrives
    // through apply_commands(), which asks for its own frame.
    step(app);
  }
  app.on_exit();
}

Pixels WindowRunner::read_pixels() const {
  Pixels p;
  read_pixels(p);
  return p;
}

void WindowRunner::read_pixels(Pixels& p) const { backend_->read_pixels(p); }

}  // namespace qel::gui::window
