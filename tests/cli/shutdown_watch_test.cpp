// The shutdown watch: the first stop signal cancels the token once and puts
// the default dispositions back; a listener that cannot be installed is
// logged (SIGINT) or fails the watch (the others).

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qel-client/cli/shutdown_watch.hpp"
#include "qel-observe/log_capture.hpp"
#include "run_sync.hpp"

namespace qel::client::cli {
namespace {

bool default_disposition(int number) {
  struct sigaction now {};
  ::sigaction(number, nullptr, &now);
  return now.sa_handler == SIG_DFL;
}

TEST(ShutdownWatch, EachStopSignalCancelsOnceAndGivesBackTheDefaults) {
  for (int number : stop_signals()) {
    SCOPED_TRACE(number);
    observe::CaptureDispatcher capture;
    observe::ScopedDispatcher scope(capture);
    boost::asio::io_context io;
    auto token = spawn_shutdown_watch(io.get_executor());
    ASSERT_TRUE(token) << token.error().display();
    for (int s : stop_signals()) EXPECT_FALSE(default_disposition(s));
    test::run_ready(io);
    EXPECT_FALSE(token->is_cancelled());
    ::raise(number);
    ASSERT_TRUE(test::run_until(io, [&] { return token->is_cancelled(); }));
    test::run_ready(io);
    for (int s : stop_signals()) EXPECT_TRUE(default_disposition(s)) << s;
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "shutdown requested");
    EXPECT_EQ(events[0].target, "qel_client");
  }
}

TEST(ShutdownWatch, WithoutASigintListenerTheRunGoesOnAndOtherSignalsStillStopIt) {
  observe::CaptureDispatcher capture;
  observe::ScopedDispatcher scope(capture);
  boost::asio::io_context io;
  auto token = spawn_shutdown_watch(io.get_executor(), [](const AddSignal& real, int number) {
    if (number == SIGINT) return boost::system::error_code(EINVAL, boost::system::system_category());
    return real(number);
  });
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_FALSE(token->is_cancelled());
  EXPECT_TRUE(capture.contains("could not listen for SIGINT: Ctrl-C will not stop the run"));
  ::raise(SIGTERM);
  ASSERT_TRUE(test::run_until(io, [&] { return token->is_cancelled(); }));
}

TEST(ShutdownWatch, AnotherListenerThatCannotBeInstalledFailsTheWatchAndLeavesNothing) {
  boost::asio::io_context io;
  auto token = spawn_shutdown_watch(io.get_executor(), [](const AddSignal& real, int number) {
    if (number == SIGTERM) return boost::system::error_code(EINVAL, boost::system::system_category());
    return real(number);
  });
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().display(), "Invalid argument (os error 22)");
  for (int s : stop_signals()) EXPECT_TRUE(default_disposition(s)) << s;
}

}  // namespace
}  // namespace qel::client::cli
