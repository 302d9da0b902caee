// Which renderer set-up the window gets, from the variable, "renderer.txt"
// and the software marker.

#include <gtest/gtest.h>

#include <fstream>

#include "qel-gui/app/renderer_choice.hpp"

namespace qel::gui::app {
namespace {

TEST(WindowRenderer, WordFileAndMarker) {
  auto const dir = std::filesystem::temp_directory_path() / ("qel-renderer-" + std::to_string(getpid()));
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    bool marker;
    shell::Renderer want;
  };
  using enum shell::Renderer;
  Case const cases[] = {
      {std::nullopt, " OpenGL \n", false, OpenGl},
      {std::nullopt, "Vulkan", true, GpuBackend},  // a word decides; the marker is not looked at
      {std::string(""), "opengl", true, OpenGl},   // an empty variable: the file is not read, the marker counts
      {std::string(""), "opengl", false, GpuBackend},
      {std::string("GL"), std::nullopt, false, OpenGl},
      {std::string("glfw"), std::nullopt, false, OpenGl},
      {std::nullopt, std::nullopt, true, OpenGl},
      {std::nullopt, std::nullopt, false, GpuBackend},
      {std::string("d3d12"), std::nullopt, true, GpuBackend},
  };
  for (auto const& c : cases) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (c.file) std::ofstream(dir / "renderer.txt") << *c.file;
    if (c.marker) std::ofstream(dir / "gl-software.txt") << "1";
    auto const got = choose_renderer(c.env, dir);
    EXPECT_EQ(got.renderer, c.want) << (c.env ? *c.env : "(unset)") << " / " << (c.file ? *c.file : "(no file)");
    EXPECT_EQ(got.gl_software_existed, c.marker);
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(normalize_renderer_name("\u3000 OpenGL\t"), "opengl");
}

}  // namespace
}  // namespace qel::gui::app
