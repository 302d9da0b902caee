// The QEL program under Xvfb with a temporary state folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "harness/harness.hpp"

extern char** environ;

namespace qel::gui::test {
namespace {

TEST(WindowProgram, StartsAndDrawsItsFirstFrames) {
  if (auto why = ensure_display(); !why.empty()) GTEST_SKIP() << why;
  auto const dir = std::filesystem::temp_directory_path() / ("qel-program-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto const png = std::filesystem::path(QEL_SCREENSHOT_DIR) / "program-first-frame.png";
  std::filesystem::create_directories(png.parent_path());
  std::filesystem::remove(png);
  setenv("QEL_STATE_DIR", dir.c_str(), 1);
  setenv("QEL_FRAME_CAPTURE", png.c_str(), 1);
  setenv("QEL_SCREENSHOT", "1", 1);
  char const* argv[] = {QEL_GUI_PROGRAM, nullptr};
  pid_t pid = 0;
  auto const started = std::chrono::steady_clock::now();
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  unsetenv("QEL_FRAME_CAPTURE");
  bool seen = false;
  for (int i = 0; i < 400 && !seen; ++i) {
    seen = std::filesystem::exists(png);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto const elapsed = std::chrono::steady_clock::now() - started;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(seen) << "no frame was captured";
  RecordProperty("first_frames_ms",
                 int(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  int w = 0, h = 0, n = 0;
  ASSERT_TRUE(stbi_info(png.c_str(), &w, &h, &n));
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 680);
}

}  // namespace
}  // namespace qel::gui::test
