// The hand-over from a second start to the running copy through
// "focus-request-v2", on a fake clock, and once with the real watcher.

#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include "qel-gui/platform/fake_platform.hpp"
#include "qel-gui/shell/single_instance.hpp"
#include "qel-observe/log_capture.hpp"
#include "shell_support.hpp"

namespace qel::gui::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// Fake time: each sleep moves now() on and may let the "running copy" act.
struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  std::function<void()> on_sleep;
  BlockingTime time() {
    return BlockingTime{[this] { return now; },
                        [this](std::chrono::milliseconds d) {
                          now += d;
                          ++sleeps;
                          if (on_sleep) on_sleep();
                        }};
  }
};

TEST(SingleInstance, NobodyTakesTheRequest) {
  TempFolder tmp;
  platform::FakePlatform p;
  FakeTime t;
  EXPECT_EQ(notify_running_instance(tmp.path(), 1, p, t.time()), FocusAnswer::none);
  EXPECT_EQ(t.sleeps, 30) << "3 s in steps of 100 ms";
  EXPECT_FALSE(std::filesystem::exists(tmp / kFocusRequestFileName));
  EXPECT_EQ(p.boxes(), std::vector<std::string>{"Lumivex已在运行(可能是这台电脑的另一位用户打开的)。"});
}

TEST(SingleInstance, TheRunningCopyTakesIt) {
  TempFolder tmp;
  platform::FakePlatform p;
  FakeTime t;
  auto path = tmp / kFocusRequestFileName;
  int forward = 0;
  focus_request_pending() = false;
  t.on_sleep = [&] {
    if (t.sleeps == 5) {
      EXPECT_EQ(testing::read_text(path), "1");
      take_focus_request(path, [&] { ++forward; });
    }
  };
  observe::CaptureDispatcher capture;
  observe::ScopedDispatcher scope(capture);
  EXPECT_EQ(notify_running_instance(tmp.path(), 0, p, t.time()), FocusAnswer::taken);
  EXPECT_EQ(t.sleeps, 5);
  EXPECT_TRUE(p.boxes().empty());
  EXPECT_EQ(forward, 1);
  EXPECT_TRUE(capture.contains("another start asked for the window"));

  // A second request while the first is being handled is consumed silently.
  capture.clear();
  testing::write_text(path, "1");
  EXPECT_FALSE(take_focus_request(path, [&] { ++forward; }));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(forward, 1);
  EXPECT_FALSE(capture.contains("another start asked for the window"));
  // The frame update takes the flag and drops a request that came meanwhile.
  testing::write_text(path, "1");
  EXPECT_TRUE(handle_focus_request(tmp.path()));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(handle_focus_request(tmp.path()));
  EXPECT_FALSE(take_focus_request(path, [&] { ++forward; })) << "no file, nothing to do";
}

// A copy that has begun its exit takes no request: it answers it as
// exiting, once, and the start learns so without a box.
TEST(SingleInstance, AnExitingCopyAnswersInsteadOfTakingTheRequest) {
  TempFolder tmp;
  platform::FakePlatform p;
  FakeTime t;
  auto path = tmp / kFocusRequestFileName;
  std::atomic<bool> exiting{true};
  int forward = 0;
  focus_request_pending() = false;
  t.on_sleep = [&] {
    if (t.sleeps == 5) {
      EXPECT_FALSE(take_focus_request(path, [&] { ++forward; }, exiting));
      EXPECT_EQ(testing::read_text(path), "exiting");
      EXPECT_FALSE(take_focus_request(path, [&] { ++forward; }, exiting));
    }
  };
  observe::CaptureDispatcher capture;
  observe::ScopedDispatcher scope(capture);
  EXPECT_EQ(notify_running_instance(tmp.path(), 0, p, t.time()), FocusAnswer::exiting);
  EXPECT_EQ(t.sleeps, 5) << "learnt at the look after the answer";
  EXPECT_TRUE(p.boxes().empty());
  EXPECT_EQ(forward, 0);
  EXPECT_FALSE(focus_request_pending().load());
  EXPECT_FALSE(capture.contains("another start asked for the window"));
  EXPECT_FALSE(std::filesystem::exists(path));
  // With no request there is nothing to answer.
  EXPECT_FALSE(take_focus_request(path, [&] { ++forward; }, exiting));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SingleInstance, UnwritableRequestShowsTheBoxAtOnce) {
  TempFolder tmp;
  platform::FakePlatform p;
  FakeTime t;
  notify_running_instance(tmp / "missing", 2, p, t.time());
  EXPECT_EQ(t.sleeps, 0);
  EXPECT_EQ(p.boxes(), std::vector<std::string>{"Lumivex已在執行中(可能是這台電腦的另一位使用者開啟的)。"});
}

TEST(SingleInstance, RealWatcherBringsTheWindowForward) {
  TempFolder tmp;
  testing::write_text(tmp / kFocusRequestFileName, "1");  // left by a crash
  focus_request_pending() = false;
  static std::atomic<int> forward{0};  // the watcher outlives the test
  ASSERT_TRUE(start_focus_requests(tmp.path(), [] { ++forward; }));
  EXPECT_FALSE(std::filesystem::exists(tmp / kFocusRequestFileName)) << "a stale request is dropped first";
  EXPECT_TRUE(start_focus_requests(tmp.path(), [] { ADD_FAILURE() << "a second watcher"; }));
  platform::FakePlatform p;
  notify_running_instance(tmp.path(), 0, p);  // real time: the watcher looks every 500 ms
  EXPECT_TRUE(p.boxes().empty());
  // The watcher removes the file before it raises the flag and calls back.
  for (auto until = std::chrono::steady_clock::now() + 10s; forward.load() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  EXPECT_EQ(forward.load(), 1);
  EXPECT_TRUE(handle_focus_request(tmp.path()));
}

TEST(SingleInstance, AWatcherThatCannotStartIsAWarning) {
  TempFolder tmp;
  testing::write_text(tmp / kFocusRequestFileName, "1");
  observe::CaptureDispatcher capture;
  observe::ScopedDispatcher scope(capture);
  bool const started = start_focus_watcher(tmp.path(), [] { ADD_FAILURE() << "no watcher runs"; },
                                           [](std::move_only_function<void()>) -> std::thread {
                                             throw std::system_error(
                                                 std::make_error_code(std::errc::resource_unavailable_try_again));
                                           });
  EXPECT_FALSE(started);
  EXPECT_FALSE(std::filesystem::exists(tmp / kFocusRequestFileName)) << "the stale request is removed first";
  std::vector<observe::CapturedEvent> warnings;
  for (auto const& e : capture.events())
    if (e.message == "second starts cannot bring the window forward") warnings.push_back(e);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, observe::Level::Warn);
  EXPECT_TRUE(warnings[0].field("error").has_value());
}

}  // namespace
}  // namespace qel::gui::shell
