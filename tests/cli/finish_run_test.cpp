// The end of an in-process run: what is asked of the kill switch and
// logged for each way a run can end, with the result handed on unchanged.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qel-client/cli/finish_run.hpp"
#include "qel-observe/log_capture.hpp"
#include "run_sync.hpp"

namespace qel::client::cli {
namespace {

// The four flags set up a run; calls and warning are what it must lead to, with nullopt meaning
// that nothing at all is logged.
struct Row {
  bool kill_switch;
  bool stopped;
  bool release_fails;
  bool engaged;
  std::vector<std::string> calls;
  std::optional<std::string> warning;
};

TEST(FinishRun, TheKillSwitchFollowsHowTheRunEnded) {
  const std::vector<Row> table = {
      {false, true, false, true, {}, std::nullopt},
      {false, false, false, true, {}, std::nullopt},
      {true, true, false, true, {"release"}, std::nullopt},
      {true, true, true, true, {"release"}, "the kill switch could not let go of the network"},
      {true, false, false, true, {"engaged"}, std::string(kKeepsHoldingText)},
      {true, false, false, false, {"engaged"}, std::nullopt},
  };
  for (const auto& row : table) {
    // Each row runs once with a good and once with a failed result, because the calls and the
    // warning must not depend on it: six rows give twelve runs.
    for (bool run_failed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << row.kill_switch << row.stopped << row.release_fails << row.engaged
                                        << run_failed);
      // A fresh capture for each run keeps the event count below free of earlier runs. The scope
      // is declared after it and so ends first.
      observe::CaptureDispatcher capture;
      observe::ScopedDispatcher scope(capture);
      std::vector<std::string> calls;
      // Both callbacks write to calls and read row by reference, so these must outlive the run.
      KillSwitchEnd end{
          .release_network = [&]() -> boost::asio::awaitable<Result<void>> {
            calls.push_back("release");
            if (row.release_fails) co_return fail(Error("removing the filter provider failed: 0x5").context("releasing"));
            co_return Result<void>{};
          },
          .engaged = [&]() -> boost::asio::awaitable<bool> {
            calls.push_back("engaged");
            co_return row.engaged;
          },
      };
      core::CancelToken stop;
      // A cancelled token stands for a run that was asked to stop, which leads to a release. Left
      // uncancelled, the run ended by itself and the switch is only asked whether it is engaged.
      if (row.stopped) stop.cancel();
      Result<void> result = run_failed ? Result<void>(fail("the tunnel failed")) : Result<void>{};
      boost::asio::io_context io;
      auto out = test::run_sync(io, finish_run(result, stop, row.kill_switch, end));
      EXPECT_EQ(out.has_value(), !run_failed);
      if (run_failed) {
        EXPECT_EQ(out.error().display(), "the tunnel failed");
      }
      EXPECT_EQ(calls, row.calls);
      auto events = capture.events();
      if (row.warning) {
        // This has to be an ASSERT, since events[0] is read next.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, *row.warning);
        EXPECT_EQ(events[0].level, observe::Level::Warn);
        if (row.release_fails) {
          // A failed release is only logged: the error field carries the context before its cause,
          // while the run's own result stays as it was.
          EXPECT_EQ(events[0].field("error"), "releasing: removing the filter provider failed: 0x5");
        }
      } else {
        EXPECT_TRUE(events.empty());
      }
    }
  }
}

}  // namespace
}  // namespace qel::client::cli
