#pragma once
// The window runner: one undecorated GLFW window drawn by OpenGL (a GL 3.2
// core context) or Vulkan, with ImGui on top. It sleeps until input, a
// repaint deadline or a command from another thread arrives, and never
// spins while idle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

#include "qel-core/error.hpp"
#include "qel-gui/app/window/key_queue.hpp"
#include "qel-gui/app/window/viewport.hpp"

struct GLFWwindow;

namespace qel::gui::window {

class RenderBackend;

// The graphics programming interface that draws the window.
enum class GraphicsApi { opengl, vulkan };

// Steps of the Vulkan renderer that a test can make fail.
enum class RendererStep { init_imgui, upload_fonts };

struct WindowOptions {
  GraphicsApi api = GraphicsApi::opengl;
  std::string title = "Lumivex";
  int width = 960;
  int height = 680;
  int min_width = 780;
  int min_height = 560;
  std::optional<std::pair<int, int>> position;
  bool maximized = false;
  bool visible = true;
  // Frames shown as soon as drawn, without waiting for the display's refresh.
  bool no_vsync = false;
  // The window's icon, RGBA rows top first; empty: none.
  int icon_width = 0, icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;
  // Fixed time step per frame (tests); without it the real time between frames.
  std::optional<double> fixed_frame_seconds;
  // Tests: true fails that renderer step, as a driver would.
  std::function<bool(RendererStep)> renderer_fault;
};

// Commands other threads send to the window (a second start asking for the
// focus). Safe from any thread; wakes the event loop.
enum class WindowCommand { show, restore, focus };

class CommandQueue {
 public:
  void push(WindowCommand command);
  std::vector<WindowCommand> take();

 private:
  std::mutex mutex_;
  std::vector<WindowCommand> commands_;
};

// An RGBA image read back from the window, top row first.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  struct Rgba {
    std::uint8_t r, g, b, a;
    bool operator==(Rgba const&) const = default;
  };
  Rgba at(int x, int y) const;
};

class WindowRunner {
 public:
  ~WindowRunner();
  WindowRunner(WindowRunner const&) = delete;
  WindowRunner& operator=(WindowRunner const&) = delete;

  // Creates the window, its renderer and the ImGui context with its two
  // backends. Fails when GLFW has no display, or the renderer cannot start
  // (GL 3.2 core refused; no Vulkan driver or adapter for the window).
  static Result<std::unique_ptr<WindowRunner>> open(WindowOptions options);
  // The runner whose window is open, if any (the program has one at a time).
  static WindowRunner* current();

  // Runs frames until the window closes, then calls app.on_exit().
  void run(WindowApp& app);

  // One frame at once, whatever the deadlines (tests and the first frame).
  // Returns false once the window has closed.
  bool step(WindowApp& app);

  // Why the renderer stopped drawing, once it has: the window then closed
  // (logged once), and it ends as a window that could not be created.
  std::optional<Error> const& failure() const { return failure_; }

  // Reads the frame just drawn; call from the frame hook, before it is shown.
  Pixels read_pixels() const;
  // The same into `into`, whose buffer is reused: a hook that reads every
  // frame allocates nothing once the size is settled.
  void read_pixels(Pixels& into) const;

  // A picture for the renderer (8-bit RGBA, linear, edges clamped), alive
  // as long as the runner; none when the renderer refuses it.
  std::optional<ImTextureID> make_texture(std::string const& name, int width, int height,
                                          std::span<unsigned char const> rgba);
  // Paints a picture of make_texture() stretched over (min, max).
  void add_image(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max);

  // Called after the platform backend has filled ImGui's input for a frame
  // and before the frame starts: tests move the mouse here.
  void set_input_hook(std::function<void()> hook) { input_hook_ = std::move(hook); }
  // Called after each frame is drawn, before it is shown.
  void set_frame_hook(std::function<void(WindowRunner&)> hook) { frame_hook_ = std::move(hook); }

  CommandQueue& commands() { return *commands_; }
  // The queue itself, for threads that may outlive the window.
  std::shared_ptr<CommandQueue> command_queue() const { return commands_; }
  // Wakes the event loop from any thread.
  void wake() const;
  GLFWwindow* native() const { return window_; }
  // The adapter's name: GL_RENDERER of the context, or the Vulkan device's
  // name ("llvmpipe (LLVM ...)" on the software paths).
  std::string const& renderer_name() const;
  // The adapter behind the window: its name, its kind as far as the driver
  // tells it, and the API ("OpenGL" or "Vulkan").
  AdapterInfo const& adapter() const;
  GraphicsApi api() const { return options_.api; }
  bool closed() const { return closed_; }
  std::uint64_t frames_drawn() const { return frames_; }
  // Unique in the process: a later window may reuse this one's address, and
  // what lives in its GL context must not be taken for the new one's.
  std::uint64_t serial() const { return serial_; }

  // Key and character events not yet handed to ImGui.
  bool keys_pending() const { return !keys_.empty(); }

  // Asks for a font texture upload before the next frame (after the atlas
  // was rebuilt between frames).
  void fonts_changed() { fonts_dirty_ = true; }

 private:
  WindowRunner() = default;
  friend struct InputQueueing;
  void apply_commands();
  void feed_keys();
  void apply_requests(ViewportRequests const& requests);
  void follow_drag();
  ViewportInfo viewport_info();

  GLFWwindow* window_ = nullptr;
  std::unique_ptr<RenderBackend> backend_;
  std::shared_ptr<CommandQueue> commands_ = std::make_shared<CommandQueue>();
  WindowOptions options_;
  std::function<void()> input_hook_;
  std::function<void(WindowRunner&)> frame_hook_;
  bool closed_ = false;
  std::optional<Error> failure_;
  bool fonts_dirty_ = false;
  bool close_pending_ = false;
  int extra_frames_ = 2;
  std::uint64_t frames_ = 0;
  inline static std::atomic<std::uint64_t> serials_{0};
  std::uint64_t const serial_ = ++serials_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  KeyQueue keys_;

  // A move or resize in progress, followed from the pointer's screen position.
  struct Drag {
    std::optional<ResizeDirection> direction;  // none: move
    double start_x = 0, start_y = 0;           // pointer on the screen
    int win_x = 0, win_y = 0, win_w = 0, win_h = 0;
  };
  std::optional<Drag> drag_;
  void* cursors_[6] = {};
};

// The window geometry a drag leads to: pure, so its table is testable.
struct DragGeometry {
  int x, y, width, height;
  bool operator==(DragGeometry const&) const = default;
};
// The adapter's kind from Mesa's renderer query (GLX_MESA_query_renderer):
// none when the driver does not answer it.
struct RendererQuery {
  bool accelerated = true;
  bool unified_memory = false;
  unsigned vendor_id = 0;
};
DeviceKind device_kind(std::optional<RendererQuery> const& query);

// Decodes a PNG into the window options' icon; false (and no icon) when it
// is not a picture.
bool set_icon_from_png(WindowOptions& options, std::span<unsigned char const> png);

DragGeometry drag_geometry(std::optional<ResizeDirection> direction, DragGeometry start, int dx, int dy,
                           int min_width, int min_height);

}  // namespace qel::gui::window
