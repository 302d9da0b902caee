// The start-up sequence with a fake platform and a window that is only a
// callback: first and second starts, the values the window gets, the
// renderer retry and the failed start.

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "qel-gui/platform/fake_platform.hpp"
#include "qel-gui/shell/single_instance.hpp"
#include "qel-gui/shell/startup.hpp"
#include "qel-observe/log_capture.hpp"
#include "shell_support.hpp"

namespace qel::gui::shell {
namespace {

using testing::TempFolder;
using testing::write_text;

// Drives run_startup through its seams with a fake platform, a fake clock and a window that just
// records what it is given. A test sets up the state folder and the Bench fields, takes seams(),
// may replace single seams, and runs the start. Afterwards it reads the renderers tried, the
// options and values handed over, and the message boxes. The seams point back into the Bench, so
// it must stay in place and alive while they are used.
struct Bench {
  explicit Bench(std::map<std::string, std::string> extra = {}) : env(std::move(extra)) {
    // emplace does not overwrite, so a state folder given by the test in extra would win over this
    // one.
    env.emplace(kStateDirVariable, (tmp / "state").string());
    // A different folder from the one in the variable, so a start that took the platform's folder
    // by mistake would show in the checks on state().
    platform.folder = tmp / "unused";
  }
  StartupSeams seams() {
    StartupSeams s(platform);
    s.env = testing::env_of(env);
    // A sleep just moves the clock on, so waits of many seconds cost no real time.
    s.time = BlockingTime{[this] { return now; }, [this](std::chrono::milliseconds d) { now += d; }};
    s.install_process_hooks = false;
    s.check_service = [] { return StartupServiceCheck{std::nullopt, ServiceProblem::Unavailable}; };
    s.choose_renderer = [](const std::filesystem::path&) { return RendererChoice{Renderer::OpenGl, true}; };
    s.run_window = [this](Renderer r, const WindowOptions& o, StartValues v) -> Result<void> {
      renderers.push_back(r);
      options = o;
      values = std::move(v);
      // The attempt was recorded above, so try n looks at entry n-1, and a try beyond the list
      // succeeds. With {true, false} the first try fails and the second works.
      if (fail_with.size() >= renderers.size() && fail_with[renderers.size() - 1]) return fail("no GL context");
      return {};
    };
    return s;
  }
  std::filesystem::path state() const { return tmp / "state"; }

  // Declared first and so destroyed last: the log held in values is released before the folder is
  // removed.
  TempFolder tmp;
  platform::FakePlatform platform;
  std::map<std::string, std::string> env;
  std::chrono::steady_clock::time_point now{};
  std::vector<Renderer> renderers;
  std::vector<bool> fail_with;
  WindowOptions options;
  StartValues values;
};

TEST(Startup, FirstStartHandsTheStartValuesToTheWindow) {
  Bench b;
  std::filesystem::create_directories(b.state());
  write_text(b.state() / "language.txt", "zh-Hant");
  // Position 100,50, then width 1000 and height 700; the final 1 means maximized.
  write_text(b.state() / "window.txt", "100 50 1000 700 1");
  observe::CaptureDispatcher capture;
  observe::ScopedDispatcher scope(capture);
  auto seams = b.seams();
  EXPECT_EQ(run_startup(seams), 0);
  ASSERT_EQ(b.renderers, std::vector<Renderer>{Renderer::OpenGl});
  EXPECT_EQ(b.values.state_folder, b.state());
  // "zh-Hant" from language.txt is language 2.
  EXPECT_EQ(b.values.language, 2);
  // This is the second value of the fake choose_renderer, passed through to the window.
  EXPECT_TRUE(b.values.gl_software_existed);
  EXPECT_EQ(b.values.service_check.problem, ServiceProblem::Unavailable);
  ASSERT_TRUE(b.values.log);
  EXPECT_TRUE(b.values.log->has_file());
  EXPECT_EQ(b.options.position, (std::pair<float, float>{100, 50}));
  EXPECT_EQ(b.options.width, 1000);
  EXPECT_TRUE(b.options.maximized);
  EXPECT_FALSE(b.options.decorated);
  EXPECT_EQ(b.options.min_width, 780);
  EXPECT_TRUE(capture.contains("QEL started"));
  // The normal end unlocked "qel.lock": a new start right away is a first one.
  EXPECT_EQ(platform::LockFile::open_and_lock(b.state() / kLockFileName).outcome(), platform::LockFile::Outcome::Locked);
}

TEST(Startup, ScreenshotRunsIgnoreThePlacement) {
  Bench b(std::map<std::string, std::string>{{kScreenshotVariable, ""}});
  std::filesystem::create_directories(b.state());
  // The same placement as in the first test, which here must not reach the window: it gets no
  // position and the size 960 by 680.
  write_text(b.state() / "window.txt", "100 50 1000 700 1");
  b.platform.language = "zh_CN";
  auto seams = b.seams();
  EXPECT_EQ(run_startup(seams), 0);
  EXPECT_FALSE(b.options.position);
  EXPECT_EQ(b.options.width, 960);
  EXPECT_EQ(b.options.height, 680);
  EXPECT_EQ(b.values.language, 1) << "no language.txt: the system's";
}

// A start counts as second when the machine lock is held, when access to it is denied, or when it
// is unavailable and the lock file is taken. Each way ends with 0 and opens no window.
TEST(Startup, SecondStartsHandOverAndEnd) {
  struct Case {
    const char* name;
    platform::MachineLockOutcome machine;
    bool hold_lock_file;
  } cases[] = {
      {"same user", platform::MachineLockOutcome::AlreadyHeld, false},
      {"another user", platform::MachineLockOutcome::AccessDenied, false},
      {"lock file held", platform::MachineLockOutcome::Unavailable, true},
  };
  for (const auto& c : cases) {
    Bench b;
    b.platform.machine_lock = c.machine;
    std::filesystem::create_directories(b.state());
    // Lives to the end of the loop body, so the lock is held during the whole start and freed
    // before the Bench removes the folder.
    platform::LockFile held;
    if (c.hold_lock_file) held = platform::LockFile::open_and_lock(b.state() / kLockFileName);
    auto seams = b.seams();
    EXPECT_EQ(run_startup(seams), 0) << c.name;
    EXPECT_TRUE(b.renderers.empty()) << c.name;
    EXPECT_EQ(b.platform.boxes().size(), 1u) << c.name << ": nobody took the request";
    EXPECT_FALSE(std::filesystem::exists(b.state() / "qel.log")) << c.name << ": a second start writes no log";
  }
}

// The running copy has begun its exit: it answers the request with
// "exiting" instead of taking it. The start waits for the copy to end (its
// lock to come free) and then starts; a copy that does not end within the
// exit's 20 s leaves the already-running box.
TEST(Startup, ASecondStartDuringTheExitWaitsAndStarts) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ends_after;  // from the start's first sleep
    bool starts;
  } cases[] = {{"ends after 4 s", std::chrono::seconds(4), true}, {"ends after 19 s", std::chrono::seconds(19), true},
               {"never ends", std::chrono::seconds(60), false}};
  for (const auto& c : cases) {
    Bench b;
    b.platform.machine_lock = platform::MachineLockOutcome::AlreadyHeld;
    std::filesystem::create_directories(b.state());
    const auto request = b.state() / kFocusRequestFileName;
    std::atomic<bool> exiting{true};
    int took = 0;
    auto seams = b.seams();
    const auto begun = b.now;
    // Replaces the Bench's sleep so that the exiting copy can act between two looks of the waiting
    // start. It still has to move b.now, or the wait would never end.
    seams.time.sleep = [&](std::chrono::milliseconds d) {
      b.now += d;
      // The exiting copy's watcher looks every 500 ms.
      if ((b.now - begun) % std::chrono::milliseconds(500) == std::chrono::milliseconds(0))
        took += take_focus_request(request, [] {}, exiting);
      // The copy's end is played by letting the machine lock become free; the start must notice by
      // trying the lock again.
      if (b.now - begun >= c.ends_after) b.platform.machine_lock = platform::MachineLockOutcome::Acquired;
    };
    EXPECT_EQ(run_startup(seams), 0) << c.name;
    EXPECT_EQ(took, 0) << c.name << ": an exiting copy took the request";
    EXPECT_EQ(b.renderers.size(), c.starts ? 1u : 0u) << c.name;
    EXPECT_EQ(b.platform.boxes().size(), c.starts ? 0u : 1u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(request)) << c.name;
    if (!c.starts) {
      // 24 s covers up to 3 s of waiting for an answer, the 20 s for the exit and one second to
      // spare.
      EXPECT_LE(b.now - begun, std::chrono::seconds(24)) << c.name << ": waited past the exit's bound";
    }
  }
}

TEST(Startup, OpenGlFailureIsRetriedOnceWithTheGpuBackend) {
  Bench b;
  // The OpenGL try fails and the one after it succeeds. The user sees no box, and the log gets
  // exactly one warning.
  b.fail_with = {true, false};
  observe::CaptureDispatcher capture;
  observe::ScopedDispatcher scope(capture);
  auto seams = b.seams();
  EXPECT_EQ(run_startup(seams), 0);
  EXPECT_EQ(b.renderers, (std::vector<Renderer>{Renderer::OpenGl, Renderer::GpuBackend}));
  int warnings = 0;
  for (const auto& e : capture.events()) warnings += e.level == observe::Level::Warn;
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(b.platform.boxes().empty());
}

// OpenGL has a fallback and so gets two tries, while a start that already chose the GPU backend
// has none and stops after one. Both return 1.
TEST(Startup, AWindowThatCannotBeCreatedEndsWithTheMessage) {
  struct Case {
    Renderer first;
    std::size_t tries;
  } cases[] = {{Renderer::OpenGl, 2}, {Renderer::GpuBackend, 1}};
  for (auto c : cases) {
    Bench b;
    b.fail_with = {true, true};
    auto seams = b.seams();
    seams.choose_renderer = [&](const std::filesystem::path&) { return RendererChoice{c.first, false}; };
    observe::CaptureDispatcher capture;
    observe::ScopedDispatcher scope(capture);
    EXPECT_EQ(run_startup(seams), 1);
    EXPECT_EQ(b.renderers.size(), c.tries);
    EXPECT_TRUE(capture.contains("the window could not be created"));
    // The box carries the window's own error and the path of the log, so the expected text is
    // built from this Bench's state folder.
    EXPECT_EQ(b.platform.boxes(),
              std::vector<std::string>{"Lumivex could not start.\n\nno GL context\n\n" + (b.state() / "qel.log").string()});
  }
}

TEST(Startup, StateFolderRule) {
  platform::FakePlatform p;
  TempFolder tmp;
  // Neither level of this path exists, so the rule has to create the parents as well.
  p.folder = tmp / "per-user/QEL";
  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(resolve_state_folder(none, p), tmp / "per-user/QEL");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "per-user/QEL"));
  auto empty = [](const char*) -> std::optional<std::string> { return std::string(); };
  EXPECT_EQ(resolve_state_folder(empty, p), std::filesystem::path()) << "an empty QEL_STATE_DIR is kept as given";
}

}  // namespace
}  // namespace qel::gui::shell
