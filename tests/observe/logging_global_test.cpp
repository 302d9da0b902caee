// The process-wide installation, run in child processes (death-test style)
// so that no other test sees the global output or spdlog's default logger.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qel-observe/logging_setup.hpp"
#include "qel-observe/targets.hpp"
#include "line_shape.hpp"

namespace {

using namespace qel::observe;
namespace line_checks = qel::observe::line_checks;

// Sends standard error to a temporary file for the child's checks and
// collects failures to report on the real standard error at exit.
class ChildRun {
 public:
  // The real standard error has to be duplicated before dup2 replaces descriptor 2, or the failure
  // report would end up in the temporary file. Redirecting the descriptor itself catches raw
  // writes as well as stdio output.
  ChildRun() : saved_(::dup(2)), file_(std::tmpfile()) { ::dup2(fileno(file_), 2); }

  // Notes the failure and carries on, so that one run of the child reports all its failed checks
  // together.
  void expect(bool ok, const std::string& what) {
    if (!ok) failures_ += what + "\n";
  }
  // Descriptor 2 and the file share one offset after dup2. Seeking to the start and reading to the
  // end leaves that offset at the end again, so later log lines are still appended and this can be
  // called more than once.
  std::string written() {
    std::string out;
    ::lseek(fileno(file_), 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fileno(file_), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Has to be the last step of a child, since a death-test block that runs off its end counts as
  // failed. _Exit skips destructors and exit handlers, and the status carries the verdict: 0 when
  // nothing failed, otherwise 1.
  [[noreturn]] void finish() {
    if (!failures_.empty()) {
      failures_ += "written:\n" + written();
      // Goes to the saved descriptor, because descriptor 2 still leads into the temporary file.
      [[maybe_unused]] auto n = ::write(saved_, failures_.data(), failures_.size());
    }
    std::_Exit(failures_.empty() ? 0 : 1);
  }

 private:
  int saved_;
  std::FILE* file_;
  std::string failures_;
};

class LoggingGlobal : public ::testing::Test {
 protected:
  // In this style each child starts the test binary anew and runs only its own test, so its global
  // output and spdlog logger begin untouched, whatever threads or state the parent has.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The second call asks for trace and must change nothing: the debug events after it, one direct
// and one through spdlog, stay hidden. The UDP target is held at error, so its warning is dropped
// and its error shown.
TEST_F(LoggingGlobal, ConsoleOutputWithBridgeAndSecondCallRefused) {
  // The vector of expected lines has commas in its braces. The macro accepts them only because
  // they sit inside the parentheses of run.expect.
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        ChildRun run;
        run.expect(!init_logging("info"), "first call failed");
        log_info("qel_client::manager", "hello {}", 1);
        log_debug("qel_client::manager", "hidden");
        log_warn(kUdpSocketTarget, "hidden");
        log_error(kUdpSocketTarget, "udp error");
        spdlog::info("from spdlog {}", 2);
        spdlog::debug("hidden");
        auto second = init_logging("trace");
        run.expect(second == "a global default trace dispatcher has already been set", "second call not refused");
        log_debug("qel_client::manager", "hidden after the second call");
        spdlog::debug("hidden after the second call");
        auto text = run.written();
        run.expect(line_checks::without_stamps(text) == std::vector<std::string>{" INFO qel_client::manager: hello 1",
                                                                         "ERROR qel_transport::udp: udp error",
                                                                         " INFO spdlog: from spdlog 2"},
                   "unexpected lines");
        run.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// Installation works once per process, so the unset and the empty variable each need a child of
// their own.
TEST_F(LoggingGlobal, ColoursUnlessNoColorIsSet) {
  // The variable is removed explicitly, since the child inherits the environment of the test run
  // and may find it set there.
  EXPECT_EXIT(
      {
        ::unsetenv("NO_COLOR");
        ChildRun run;
        run.expect(!init_logging("warn"), "call failed");
        log_warn("qel_client::manager", "coloured");
        run.expect(run.written().find("\x1b[33m WARN\x1b[0m") != std::string::npos, "no colour");
        run.finish();
      },
      ::testing::ExitedWithCode(0), "");
  // An empty value counts as unset, so colours stay on.
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "", 1);
        ChildRun run;
        run.expect(!init_logging("warn"), "call failed");
        log_warn("qel_client::manager", "coloured");
        run.expect(run.written().find("\x1b[") != std::string::npos, "empty NO_COLOR switched colours off");
        run.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// Here a returned failure doesn't mean that nothing was installed. The dispatcher is in place and
// its lines appear; only the bridge is left out, because a default logger with another name was
// there first.
TEST_F(LoggingGlobal, ForeignSpdlogLoggerKeepsOurOutput) {
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        ChildRun run;
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("theirs"));
        auto r = init_logging("info");
        run.expect(r == "attempted to set a logger after the logging system was already initialized",
                   "bridge conflict not reported");
        log_info("qel_client::manager", "still shown");
        run.expect(run.written().find(" INFO qel_client::manager: still shown\n") != std::string::npos, "no output");
        run.expect(spdlog::default_logger()->name() == "theirs", "foreign logger replaced");
        run.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// The level is checked before anything is installed, so a refused call leaves room for a later
// one. An empty logger name marks spdlog's untouched default, and "spdlog" marks the bridge. The
// later call also shows that a number such as "3" is accepted as a level.
TEST_F(LoggingGlobal, RefusedLevelLeavesEverythingUninstalled) {
  EXPECT_EXIT(
      {
        ChildRun run;
        run.expect(init_logging("verbose") == "invalid log level `verbose`", "wrong failure text");
        run.expect(current_dispatcher() == nullptr, "dispatcher installed");
        run.expect(spdlog::default_logger()->name().empty(), "spdlog logger replaced");
        run.expect(!init_logging("3"), "later call failed");
        run.expect(spdlog::default_logger()->name() == "spdlog", "bridge not installed");
        run.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
