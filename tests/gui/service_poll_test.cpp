#include "qel-platform/coro_warnings.hpp"
// The per-frame service check and the user's installation: when a check
// starts, what its result changes and logs, and what an installation does,
// on a manual clock against a fake service.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "connection_bench.hpp"
#include "qel-gui/link/errors.hpp"
#include "qel-gui/connection/service_check.hpp"

namespace qel::gui {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

qel::test::FakeService::Script greeting(std::string version) {
  return [version](qel::test::FakeConnection& c) {
    c.greet(version);
    c.wait_closed();
  };
}

constexpr auto kUnavailable = static_cast<std::uint8_t>(ServiceCode::Unavailable);
constexpr auto kMismatch = static_cast<std::uint8_t>(ServiceCode::Mismatch);

// The field of the first qel_gui event with this message, "" when the
// event has no such field; none without such an event.
std::optional<std::string> gui_event(std::string_view message, std::string_view field = "") {
  for (const auto& e : testing::link_log().events())
    if (e.target == "qel_gui" && e.message == message) return field.empty() ? "" : e.field(field).value_or("");
  return std::nullopt;
}
std::size_t gui_events() {
  std::size_t n = 0;
  for (const auto& e : testing::link_log().events()) n += e.target == "qel_gui";
  return n;
}

// Frames until the check started by the first one has been collected.
void frames_until_collected(FakeHost& host) {
  poll_service_check(host.fields, host);
  ASSERT_TRUE(host.fields.check_task);
  // Real I/O only: moving the clock while the fake service's answer is on its
  // way would run the check's time limit out first.
  ASSERT_TRUE(qel::test::run_until(host.io, [&] { return host.fields.check_task->is_finished(); }));
  poll_service_check(host.fields, host);
  EXPECT_FALSE(host.fields.check_task);
}

TEST(ServicePoll, AnsweringServiceIsNotChecked) {
  FakeHost host(greeting("0.1.84"));
  for (int i = 0; i < 3; ++i) {
    poll_service_check(host.fields, host);
    host.manual_clock.advance(10s);
  }
  EXPECT_FALSE(host.fields.check_task);
  EXPECT_EQ(host.service.connections(), 0u);
}

TEST(ServicePoll, ChecksEveryFiveSecondsUntilTheServiceAnswers) {
  struct Case {
    std::string version;
    std::uint8_t before, after;
    std::string log;  // empty: nothing logged
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"0.1.83", kUnavailable, kMismatch, "the service cannot be used", "the service is of another version"},
      {"0.1.83", kMismatch, kMismatch, "", ""},
      {"0.1.84", kUnavailable, kServiceAnswers, "the service answers again", ""},
      {"dev", kMismatch, kServiceAnswers, "the service answers again", ""},
  };
  for (const auto& c : cases) {
    FakeHost host(greeting(c.version));
    host.fields.service_state = c.before;
    testing::link_log().clear();
    frames_until_collected(host);
    EXPECT_EQ(host.fields.service_state, c.after) << c.version;
    EXPECT_EQ(gui_events(), c.log.empty() ? 0u : 1u) << c.version;
    if (!c.log.empty()) {
      EXPECT_EQ(gui_event(c.log, c.problem.empty() ? "" : "problem"), c.problem) << c.version;
    }
  }

  // Still not usable: the next check waits 5 s from the last start.
  FakeHost host(greeting("0.1.83"));
  host.fields.service_state = kMismatch;
  frames_until_collected(host);
  host.manual_clock.advance(4900ms);
  poll_service_check(host.fields, host);
  EXPECT_FALSE(host.fields.check_task);
  host.manual_clock.advance(100ms);
  poll_service_check(host.fields, host);
  EXPECT_TRUE(host.fields.check_task);
}

struct NoAdmin {
  explicit NoAdmin(const char* value) {
    if (value) ::setenv(kNoAdminVariable, value, 1);
    else ::unsetenv(kNoAdminVariable);
  }
  ~NoAdmin() { ::unsetenv(kNoAdminVariable); }
};

TEST(ServicePoll, InstallationIsGatedAndReported) {
  {
    NoAdmin set("");
    FakeHost host(greeting("0.1.84"));
    testing::link_log().clear();
    start_service_install(host.fields, host);
    EXPECT_FALSE(host.fields.install_task);
    EXPECT_TRUE(testing::link_log().contains("QEL_NO_ADMIN is set: the service is not installed from the window"));
  }
  NoAdmin unset(nullptr);
  {
    // The service program is missing beside ours: no elevation, a notice.
    FakeHost host(greeting("0.1.84"));
    host.fields.service_state = kUnavailable;
    host.fields.connection_notice = Worded::same("the service is not running");
    testing::link_log().clear();
    start_service_install(host.fields, host);
    start_service_install(host.fields, host);  // a second click while it runs
    ASSERT_TRUE(host.fields.install_task);
    ASSERT_TRUE(host.run_until([&] { return host.fields.install_task->is_finished(); }));
    poll_service_check(host.fields, host);
    EXPECT_FALSE(host.fields.install_task);
    EXPECT_TRUE(host.runner.requests().empty());
    // A passing notice in the language it is shown in; the line under
    // Connect is for connection failures.
    using Texts = std::array<std::string, 3>;
    EXPECT_EQ(host.notices,
              (std::vector<Texts>{{"The background service was not installed.", "后台服务未能安装。", "背景服務未能安裝。"}}));
    EXPECT_EQ(host.fields.connection_notice, Worded::same("the service is not running"));
    auto error = gui_event("the service could not be installed", "error");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "/nonexistent/qel-client is missing; reinstall Lumivex");
    EXPECT_EQ(host.fields.service_state, kUnavailable);
  }
  {
    FakeHost host(greeting("0.1.90"));
    std::filesystem::create_directories(host.folder);
    std::ofstream(host.folder / "qel-client") << "#!/bin/sh\n";
    host.program = host.folder / "QEL";
    host.fields.service_state = kUnavailable;
    host.fields.connection_notice = Worded::same("the service is not running");
    testing::link_log().clear();
    start_service_install(host.fields, host);
    start_service_install(host.fields, host);
    ASSERT_TRUE(host.run_until([&] { return host.fields.install_task->is_finished(); }));
    poll_service_check(host.fields, host);
    ASSERT_EQ(host.runner.command_lines().size(), 1u);
    EXPECT_EQ(host.runner.command_lines()[0],
              std::string(kPkexec) + " " + (host.folder / "qel-client").string() + " install-service");
    EXPECT_EQ(host.fields.service_state, kServiceAnswers);
    EXPECT_FALSE(host.fields.connection_notice);
    EXPECT_TRUE(host.notices.empty());
    EXPECT_EQ(gui_event("the service is installed and answers", "version"), "0.1.90");
  }
}

}  // namespace
}  // namespace qel::gui
