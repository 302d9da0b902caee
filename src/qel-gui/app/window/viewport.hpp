#pragma once
// What a frame learns about its window and what it may ask of it. Kept free
// of GLFW so that screens and the App compile without the window library.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qel::gui::window {

struct WindowRect {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(WindowRect const&) const = default;
};

// What the renderer knows of the graphics adapter it got.
enum class DeviceKind { other, integrated, discrete, virtual_gpu, cpu };
struct AdapterInfo {
  std::string name;     // the renderer string
  DeviceKind kind = DeviceKind::other;
  std::string backend;  // the graphics programming interface
};

enum class ResizeDirection { north, south, west, east, north_west, north_east, south_west, south_east };

enum class CursorShape { arrow, resize_ns, resize_ew, resize_nwse, resize_nesw, hand };

// The state of the window as this frame sees it.
struct ViewportInfo {
  bool focused = true;
  bool maximized = false;
  bool minimized = false;
  std::optional<WindowRect> outer;  // position of the frame on the screen, with its size
  std::optional<WindowRect> inner;  // drawable area (no native frame: the same)
  // The user asked to close the window since the last frame (Close button,
  // the window manager, Alt+F4).
  bool close_requested = false;
};

// Requests a frame makes; they run after the frame has been drawn.
struct ViewportRequests {
  bool cancel_close = false;
  bool close = false;
  bool minimize = false;
  bool maximize = false;
  bool restore = false;
  bool start_move = false;
  std::optional<ResizeDirection> start_resize;
  std::optional<CursorShape> cursor;
  // Paint again within this delay even without input (animations).
  std::optional<std::chrono::milliseconds> repaint_after;

  void repaint_within(std::chrono::milliseconds delay) {
    if (!repaint_after || delay < *repaint_after) repaint_after = delay;
  }
};

// Everything a frame gets from the runner.
struct FrameContext {
  ViewportInfo viewport;
  ViewportRequests requests;
};

// The application the runner drives: one call per frame inside an ImGui
// frame, one call when the window has closed.
class WindowApp {
 public:
  virtual ~WindowApp() = default;
  // Between frames, before the next one starts: true when the font atlas
  // was rebuilt and has to be uploaded again.
  virtual bool prepare_frame() { return false; }
  virtual void frame(FrameContext& frame) = 0;
  // After the frame's draw data is made and before it is drawn.
  virtual void after_render() {}
  virtual void on_exit() {}
};

}  // namespace qel::gui::window
