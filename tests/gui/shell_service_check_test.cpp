// The one service check before the window, against a fake service.

#include <gtest/gtest.h>

#include "fake_service/fake_service.hpp"
#include "qel-gui/shell/startup_service_check.hpp"
#include "qel-observe/log_capture.hpp"

namespace qel::gui::shell {
namespace {

using records::Message;
using records::Request;

// Runs check_service_at_start against a scripted fake service and checks both halves of its
// result, the status it received and the problem it found, along with the log lines. answering()
// builds the script for the version cases: it greets and then replies to Status requests with the
// same version, through status_of(). The log tests install the capture before the check, because
// an event raised earlier would be missed.
records::Status status_of(std::string version) { return records::Status{std::move(version), {}, true, false}; }

// The returned script runs after this function has ended, so the outer lambda holds its own copy
// of the version.
qel::test::FakeService::Script answering(std::string version) {
  return [version](qel::test::FakeConnection& c) {
    c.greet(version);
    c.serve([&](const Request& r) -> std::optional<Message> {
      if (std::holds_alternative<Request::Status>(r.body)) return Message{Message::Status{status_of(version)}};
      return std::nullopt;
    });
  };
}

TEST(StartupServiceCheck, VersionRule) {
  struct Case {
    std::string version;
    std::optional<ServiceProblem> problem;
    const char* logged;
  } cases[] = {
      {"0.1.84", std::nullopt, "the service answers"},
      {"0.2.0", std::nullopt, "the service answers"},
      {"dev", std::nullopt, "the service answers"},
      {"0.1.80", ServiceProblem::Mismatch, "the service cannot be used"},
  };
  for (const auto& c : cases) {
    qel::test::FakeService service(qel::test::FakeService::temp_path(), answering(c.version));
    observe::CaptureDispatcher capture;
    observe::ScopedDispatcher scope(capture);
    auto r = check_service_at_start(service.path());
    // A mismatch still carries the status: 0.1.80 gives both a version and a problem. The
    // assertion has to stop the test here because the next line reads through r.status.
    ASSERT_TRUE(r.status) << c.version;
    EXPECT_EQ(r.status->version, c.version);
    EXPECT_EQ(r.problem, c.problem) << c.version;
    EXPECT_TRUE(capture.contains(c.logged)) << c.version;
  }
}

TEST(StartupServiceCheck, AnswersTheGreetingButNotTheStatus) {
  qel::test::FakeService service(qel::test::FakeService::temp_path(), [](qel::test::FakeConnection& c) {
    c.greet();
    // Reading the request before closing puts the loss after a good greeting, so the result is
    // Lost and not Unavailable.
    c.read_request();
    c.close();
  });
  auto r = check_service_at_start(service.path());
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.problem, ServiceProblem::Lost);
}

TEST(StartupServiceCheck, NoServiceIsAProblemAndAWarning) {
  observe::CaptureDispatcher capture;
  observe::ScopedDispatcher scope(capture);
  auto endpoint = qel::test::FakeService::temp_path();  // nobody listens there
  auto r = check_service_at_start(endpoint);
  EXPECT_FALSE(r.status);
  ASSERT_TRUE(r.problem);
  EXPECT_EQ(*r.problem, ServiceProblem::Unavailable);
  // Counted, because the checks inside the loop would pass if the warning never came, and a
  // repeated one should fail too.
  int warnings = 0;
  for (const auto& e : capture.events()) {
    if (e.message != "the service cannot be used") continue;
    ++warnings;
    EXPECT_EQ(e.level, observe::Level::Warn);
    EXPECT_EQ(e.field("problem"), "the service is not running");
    EXPECT_EQ(e.field("endpoint"), endpoint);
  }
  EXPECT_EQ(warnings, 1);
}

TEST(StartupServiceCheck, ARunningConnectionIsListed) {
  records::Status running = status_of("0.1.84");
  running.runs.push_back(records::RunInfo{});
  qel::test::FakeService service(qel::test::FakeService::temp_path(), [running](qel::test::FakeConnection& c) {
    c.greet();
    // Every request gets the status, whatever its kind. One default RunInfo is enough, since just
    // the number of runs is compared.
    c.serve([&](const Request&) -> std::optional<Message> { return Message{Message::Status{running}}; });
  });
  auto r = check_service_at_start(service.path());
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->runs.size(), 1u);
  EXPECT_FALSE(r.problem);
}

}  // namespace
}  // namespace qel::gui::shell
