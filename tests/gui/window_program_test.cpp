// The QEL program under Xvfb with a temporary state folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>
#include <thread>

#include "harness/harness.hpp"
#include "qel-gui/kit/theme.hpp"
#include "task_limit.hpp"
#include "window_service.hpp"

extern char** environ;

namespace qel::gui::test {
namespace {

pid_t spawn_program() {
  char const* argv[] = {QEL_GUI_PROGRAM, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
  return pid;
}

bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds limit) {
  auto const until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::string read_all(std::filesystem::path const& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Share of the top edge in the connected tint.
double connected_tint_share(std::filesystem::path const& png) {
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load(png.c_str(), &w, &h, &n, 4);
  if (!data) return 0;
  window::Pixels px;
  px.width = w;
  px.height = h;
  px.rgba.assign(data, data + std::size_t(w) * h * 4);
  stbi_image_free(data);
  auto const c = kit::dark_palette()[15];
  return share_near(px, 200, 0, 400, 2, {c.r, c.g, c.b, 255}, 4);
}

// A start that cannot build its App (no device identity can be made) ends
// as a window that cannot be created: the message on the error path, its
// log line and exit code 1. Run after the other start has ended: the
// machine-wide lock lets one copy run at a time.
void expect_failed_start_without_identity() {
  if (std::filesystem::exists("/usr/bin/zenity")) return;  // it would hold the message box open
  auto const dir = std::filesystem::temp_directory_path() / ("qel-program-fail-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "identity.key");  // a folder: no identity can be read or made
  std::ofstream(dir / "control.txt") << "https://127.0.0.1:9\n";  // accounts are used: the identity is needed
  setenv("QEL_STATE_DIR", dir.c_str(), 1);
  auto service = service_with_run();
  setenv("QEL_SERVICE_ENDPOINT", service->path().c_str(), 1);
  pid_t const pid = spawn_program();
  ASSERT_GT(pid, 0);
  int status = -1;
  bool const ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  auto const log = read_all(dir / "qel.log");
  bool const crashed = std::filesystem::exists(dir / "crash.txt");
  unsetenv("QEL_SERVICE_ENDPOINT");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ended) << "the program kept running; log:\n" << log;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << log;
  EXPECT_NE(log.find("the window could not be created"), std::string::npos) << log;
  EXPECT_FALSE(crashed) << "the failed start is no crash";
}

// Under a task limit of its own (a pids cgroup), from a few tasks up to
// a start that draws, the program either draws or ends on the failed-start
// path with exit 1: never through the crash hook. Run after the other
// starts have ended, as above.
void expect_no_crash_under_task_limits() {
  // It would hold the message box of a failed start open.
  if (std::filesystem::exists("/usr/bin/zenity")) GTEST_SKIP() << "zenity is installed: the task-limit rows are skipped";
  qel::test::TaskLimit const limit("thr-gui");
  if (!limit.usable()) GTEST_SKIP() << "no task limit can be set (" << limit.why_not() << "): the task-limit rows are skipped";
  auto service = service_with_run();
  setenv("QEL_SERVICE_ENDPOINT", service->path().c_str(), 1);
  bool drew = false;
  for (int tasks : {4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 64, 96}) {
    if (drew) break;
    SCOPED_TRACE("limit of " + std::to_string(tasks) + " tasks");
    auto const dir = std::filesystem::temp_directory_path() / ("qel-program-thr-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto const png = dir / "frame.png";
    setenv("QEL_STATE_DIR", dir.c_str(), 1);
    setenv("QEL_FRAME_CAPTURE", png.c_str(), 1);
    limit.set(tasks);
    auto const procs = limit.procs().native();
    pid_t const pid = fork();
    if (pid == 0) {
      // "0": the writer itself; nothing is allocated after the fork.
      int const fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) _exit(126);
      ::close(fd);
      char const* argv[] = {QEL_GUI_PROGRAM, nullptr};
      execv(argv[0], const_cast<char**>(argv));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    bool const ended = wait_for(
        [&] { return waitpid(pid, &status, WNOHANG) == pid || std::filesystem::exists(png); }, std::chrono::seconds(60));
    drew = std::filesystem::exists(png);
    bool const exited = ended && (drew ? waitpid(pid, &status, WNOHANG) == pid : true);
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    auto const log = read_all(dir / "qel.log");
    bool const crashed = std::filesystem::exists(dir / "crash.txt");
    unsetenv("QEL_FRAME_CAPTURE");
    std::filesystem::remove_all(dir);
    EXPECT_FALSE(crashed) << log;
    EXPECT_FALSE(WIFSIGNALED(status) && exited) << "signal " << WTERMSIG(status) << "\n" << log;
    if (!drew) {
      ASSERT_TRUE(ended) << "neither drawn nor ended; log:\n" << log;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << log;
      EXPECT_NE(log.find("the window could not be created"), std::string::npos) << log;
    }
  }
  unsetenv("QEL_SERVICE_ENDPOINT");
  EXPECT_TRUE(drew) << "no limit let the program draw";
}

TEST(WindowProgram, StartsDrawsFollowsTheServicesRunAndASecondStartBringsItForward) {
  NEED_DISPLAY();
  auto const dir = std::filesystem::temp_directory_path() / ("qel-program-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto const png = std::filesystem::path(QEL_SCREENSHOT_DIR) / "program-first-frame.png";
  std::filesystem::create_directories(png.parent_path());
  std::filesystem::remove(png);
  setenv("QEL_STATE_DIR", dir.c_str(), 1);
  setenv("QEL_FRAME_CAPTURE", png.c_str(), 1);
  setenv("QEL_SCREENSHOT", "1", 1);
  // The service already runs a connected tunnel.
  auto service = service_with_run();
  setenv("QEL_SERVICE_ENDPOINT", service->path().c_str(), 1);
  auto const started = std::chrono::steady_clock::now();
  pid_t const first = spawn_program();
  ASSERT_GT(first, 0);
  unsetenv("QEL_FRAME_CAPTURE");
  // Bounds a hang only: on a loaded machine a start has taken over 15 s.
  bool const drawn = wait_for([&] { return std::filesystem::exists(png); }, std::chrono::seconds(60));
  auto const elapsed = std::chrono::steady_clock::now() - started;

  // Idle, the window sleeps: CPU time over two seconds stays small.
  auto cpu_ticks = [first] {
    std::ifstream in("/proc/" + std::to_string(first) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto const after = text.rfind(')');
    std::istringstream fields(after == std::string::npos ? "" : text.substr(after + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; fields >> f && i <= 15; ++i)
      if (i == 14 || i == 15) ticks += std::stol(f);  // utime, stime
    return ticks;
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the first frames settle
  long const idle_before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long const idle_ticks = cpu_ticks() - idle_before;

  // A second start hands over to the first and ends.
  pid_t const second = drawn ? spawn_program() : 0;
  int second_status = -1;
  if (second > 0) waitpid(second, &second_status, 0);
  bool const forward = wait_for(
      [&] { return read_all(dir / "qel.log").find("another start asked for the window") != std::string::npos; },
      std::chrono::seconds(5));
  bool const first_alive = waitpid(first, nullptr, WNOHANG) == 0;
  // The window's own link followed the run: a status request after the
  // start-up check's connection.
  bool const followed = wait_for(
      [&] {
        std::size_t statuses = 0;
        for (auto const& r : service->requests()) statuses += std::holds_alternative<records::Request::Status>(r.body);
        return statuses >= 2;
      },
      std::chrono::seconds(5));
  kill(first, SIGTERM);
  waitpid(first, nullptr, 0);
  auto const log = read_all(dir / "qel.log");
  std::filesystem::remove_all(dir);
  unsetenv("QEL_SERVICE_ENDPOINT");

  ASSERT_TRUE(drawn) << "no frame was captured; log:\n" << log;
  std::fprintf(stderr, "start to fifth frame: %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  int w = 0, h = 0, n = 0;
  ASSERT_TRUE(stbi_info(png.c_str(), &w, &h, &n));
  EXPECT_EQ(w, 960);
  EXPECT_EQ(h, 680);
  EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0) << second_status;
  EXPECT_TRUE(forward) << log;
  EXPECT_TRUE(first_alive);
  EXPECT_TRUE(followed) << log;
  EXPECT_GT(connected_tint_share(png), 0.9) << "the first frames show no connected tint";
  EXPECT_NE(log.find("window renderer"), std::string::npos);
  // The adapter the window got, reported once it exists.
  EXPECT_NE(log.find("window created"), std::string::npos) << log;
  std::fprintf(stderr, "idle CPU over 2 s: %ld ticks of %ld\n", idle_ticks, sysconf(_SC_CLK_TCK) * 2);
  // A window that spins takes the whole core; under the sanitizers and a
  // loaded machine an idle one still takes a few per cent.
  EXPECT_LT(idle_ticks, sysconf(_SC_CLK_TCK));  // under half of one core
  expect_failed_start_without_identity();
  expect_no_crash_under_task_limits();
}

}  // namespace
}  // namespace qel::gui::test
