// The QEL program: state folder and language, the window, the App, frames
// until the window closes.

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <stb_image_write.h>

#include "qel-gui/app/app.hpp"
#include "qel-gui/app/window/runner.hpp"

namespace {

using namespace qel::gui;

std::filesystem::path state_folder() {
  // An empty QEL_STATE_DIR is taken as given.
  if (char const* s = std::getenv("QEL_STATE_DIR")) return s;
  if (char const* x = std::getenv("XDG_STATE_HOME"); x && *x) return std::filesystem::path(x) / "QEL";
  char const* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : ".") / ".local" / "state" / "QEL";
}

kit::Language language() {
  for (char const* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    char const* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string tag(v);
    tag = tag.substr(0, tag.find_first_of(".@:"));
    if (tag.rfind("zh", 0) != 0) return kit::Language::en;
    bool const traditional = tag.find("TW") != std::string::npos || tag.find("HK") != std::string::npos ||
                             tag.find("MO") != std::string::npos || tag.find("Hant") != std::string::npos;
    return traditional ? kit::Language::zh_hant : kit::Language::zh_hans;
  }
  return kit::Language::en;
}

}  // namespace

int main() {
  auto const folder = state_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  window::WindowOptions options;
  options.no_vsync = [] {
    char const* p = std::getenv("QEL_PRESENT");
    return p && std::strcmp(p, "novsync") == 0;
  }();
  auto runner = window::WindowRunner::open(options);
  if (!runner) {
    std::cerr << "QEL: " << runner.error().display() << "\n";
    return 1;
  }
  app::StartValues start;
  start.state_folder = folder;
  start.language = language();
  start.software_rendering_marker = std::filesystem::exists(folder / "gl-software.txt", ec);
  start.renderer_name = (*runner)->renderer_name();
  app::App app(std::move(start));
  (*runner)->fonts_changed();
  // Test hook: the fifth frame is written as PNG to the path given.
  if (char const* capture = std::getenv("QEL_FRAME_CAPTURE"); capture && *capture) {
    std::string const path = capture;
    (*runner)->set_frame_hook([path](window::WindowRunner& w) {
      if (w.frames_drawn() != 5) return;
      auto const p = w.read_pixels();
      auto const tmp = path + ".part";
      if (stbi_write_png(tmp.c_str(), p.width, p.height, 4, p.rgba.data(), p.width * 4))
        std::filesystem::rename(tmp, path);
    });
    // Enough frames to reach the capture without input.
    for (int i = 0; i < 5; ++i) (*runner)->step(app);
  }
  (*runner)->run(app);
  return 0;
}
