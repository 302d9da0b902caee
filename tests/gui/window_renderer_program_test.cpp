// The QEL program's renderer from where the user picks it (QEL_RENDERER,
// "renderer.txt", the software marker, QEL_PRESENT) to the window that
// opens, and the one retry after OpenGL fails; read off its log and its
// first frames.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_text.hpp"
#include "harness/harness.hpp"

extern char** environ;

namespace qel::gui::test {
namespace {

namespace fs = std::filesystem;

std::size_t count_of(std::string const& text, std::string const& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct RendererStart {
  std::optional<std::string> renderer_env{};   // QEL_RENDERER
  std::optional<std::string> renderer_file{};  // "renderer.txt"
  bool marker = false;                       // "gl-software.txt" before the start
  std::optional<std::string> present{};        // QEL_PRESENT
  bool break_opengl = false;                 // GL 3.2 core refused
  bool break_vulkan = false;                 // no Vulkan driver
};

struct ProgramEnd {
  bool drawn = false;
  std::optional<int> exit_code;  // when the program ended by itself
  std::string log;
  bool marker_after = false;
};

// Runs the program in a fresh state folder until its fifth frame is
// written or it ends, then stops it.
ProgramEnd run_program(RendererStart const& s, std::string const& name) {
  auto const dir = fs::temp_directory_path() / ("qel-renderer-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (s.renderer_file) std::ofstream(dir / "renderer.txt") << *s.renderer_file;
  if (s.marker) std::ofstream(dir / "gl-software.txt") << "1";
  auto const png = fs::path(QEL_SCREENSHOT_DIR) / ("renderer-program-" + name + ".png");
  fs::create_directories(png.parent_path());
  fs::remove(png);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    for (auto drop : {"QEL_", "MESA_GL_VERSION_OVERRIDE=", "VK_ICD_FILENAMES="})
      if (v.starts_with(drop)) goto skip;
    env.emplace_back(v);
  skip:;
  }
  env.push_back("QEL_STATE_DIR=" + dir.string());
  env.push_back("QEL_FRAME_CAPTURE=" + png.string());
  env.push_back("QEL_SCREENSHOT=1");
  env.push_back("QEL_SERVICE_ENDPOINT=" + (dir / "no-service.sock").string());
  if (s.renderer_env) env.push_back("QEL_RENDERER=" + *s.renderer_env);
  if (s.present) env.push_back("QEL_PRESENT=" + *s.present);
  // Mesa then offers no GL above 3.0, so the 3.2 core context is refused.
  if (s.break_opengl) env.push_back("MESA_GL_VERSION_OVERRIDE=3.0");
  if (s.break_vulkan) env.push_back("VK_ICD_FILENAMES=" + (dir / "no-driver.json").string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  char const* argv[] = {QEL_GUI_PROGRAM, nullptr};
  pid_t pid = 0;
  ProgramEnd o;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0) return o;
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(png)) {
      o.drawn = true;
      break;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!o.exit_code) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  o.log = qel::test::file_text(dir / "qel.log");
  o.marker_after = fs::exists(dir / "gl-software.txt");
  fs::remove_all(dir);
  return o;
}

TEST(WindowRendererProgram, ChoiceRetryAndPresentMode) {
  NEED_DISPLAY();
  struct Case {
    char const* name;
    RendererStart start;
    bool drawn;
    std::vector<char const*> in_log;   // in this order
    std::vector<char const*> not_in_log;
    bool marker_after;
  };
  Case const cases[] = {
      // The default: Vulkan on the low-power adapter, which under Xvfb is
      // lavapipe; the adapter report marks it for the software OpenGL path.
      {"default",
       {},
       true,
       {"window renderer renderer=Vulkan no_vsync=false", "window created adapter=llvmpipe", "backend=Vulkan"},
       {"OpenGL is not usable"},
       true},
      {"novsync",
       {.present = "novsync"},
       true,
       {"window renderer renderer=Vulkan no_vsync=true"},
       {},
       true},
      // Case and blanks matter: no effect.
      {"novsync-capital", {.present = "NoVsync"}, true, {"renderer=Vulkan no_vsync=false"}, {}, true},
      // The marker alone picks OpenGL and stays as it was.
      {"marker",
       {.marker = true},
       true,
       {"window renderer renderer=OpenGL", "adapter=unknown (OpenGL)"},
       {"renderer=Vulkan"},
       true},
      // A word decides, the marker is not looked at; the Vulkan start then
      // finds a software adapter and keeps the marker.
      {"word-vulkan", {.renderer_file = "Vulkan", .marker = true}, true, {"renderer=Vulkan"}, {"renderer=OpenGL"}, true},
      {"word-opengl",
       {.renderer_file = " OpenGL \n"},
       true,
       {"window renderer renderer=OpenGL"},
       {"renderer=Vulkan", "window created"},
       false},
      // A variable that is not UTF-8 is unset: the file decides.
      {"word-not-utf8",
       {.renderer_env = "\xff" "gl", .renderer_file = "OpenGL"},
       true,
       {"window renderer renderer=OpenGL"},
       {"renderer=Vulkan"},
       false},
      // A file that is not UTF-8 holds no word: the marker decides.
      {"file-not-utf8", {.renderer_file = "\xff", .marker = true}, true, {"window renderer renderer=OpenGL"}, {"renderer=Vulkan"}, true},
      // OpenGL refused: one warning, then Vulkan really opens the window.
      {"opengl-fails",
       {.renderer_env = "gl", .break_opengl = true},
       true,
       {"window renderer renderer=OpenGL", "OpenGL is not usable; trying Vulkan next",
        "window renderer renderer=Vulkan", "backend=Vulkan"},
       {"the window could not be created"},
       true},
      // Vulkan without a driver is not retried with OpenGL.
      {"vulkan-fails",
       {.break_vulkan = true},
       false,
       {"window renderer renderer=Vulkan", "the window could not be created"},
       {"renderer=OpenGL", "OpenGL is not usable"},
       false},
      // Both refused: the retry fails too, and the start ends with exit code 1.
      {"both-fail",
       {.renderer_env = "opengl", .break_opengl = true, .break_vulkan = true},
       false,
       {"renderer=OpenGL", "OpenGL is not usable", "renderer=Vulkan", "the window could not be created"},
       {},
       false},
  };
  // Without a display the error box is text on stderr; a box of zenity
  // would wait for a click.
  bool const box_waits = access("/usr/bin/zenity", X_OK) == 0;
  for (auto const& c : cases) {
    if (!c.drawn && box_waits) continue;
    // A copy of the program that another test runs holds the machine's
    // lock: this start then only hands over and ends at once, unlogged.
    auto o = run_program(c.start, c.name);
    for (int i = 0; i < 30 && !o.drawn && o.exit_code == 0 && o.log.find("QEL started") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      o = run_program(c.start, c.name);
    }
    EXPECT_EQ(o.drawn, c.drawn) << c.name << "\n" << o.log;
    if (!c.drawn) {
      EXPECT_EQ(o.exit_code, 1) << c.name;
    }
    std::size_t at = 0;
    for (auto const* line : c.in_log) {
      auto const found = o.log.find(line, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": no \"" << line << "\" after the lines before; log:\n" << o.log;
      if (found != std::string::npos) at = found;
    }
    for (auto const* line : c.not_in_log) EXPECT_EQ(o.log.find(line), std::string::npos) << c.name << ": " << line;
    EXPECT_LE(count_of(o.log, "OpenGL is not usable"), 1u) << c.name;
    EXPECT_EQ(o.marker_after, c.marker_after) << c.name << "\n" << o.log;
    if (c.drawn) {
      int w = 0, h = 0, n = 0;
      auto const png = fs::path(QEL_SCREENSHOT_DIR) / (std::string("renderer-program-") + c.name + ".png");
      ASSERT_TRUE(stbi_info(png.c_str(), &w, &h, &n)) << c.name;
      EXPECT_EQ(w, 960) << c.name;
      EXPECT_EQ(h, 680) << c.name;
    }
  }
}

}  // namespace
}  // namespace qel::gui::test
