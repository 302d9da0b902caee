// The log hub's ring and the logs reply's budget, counted as the reply's
// JSON counts it.

#include <gtest/gtest.h>

#include "qel-ipc/frame.hpp"
#include "qel-client/service/log_hub.hpp"

namespace qel::test {
namespace {

using namespace qel::client;
using namespace qel::client::service;

// Four rules of the ring are fed in turn: a line of blanks is dropped and a trailing \r goes with
// the \n, and a 5000-byte line is cut to 4096 bytes. The byte ff, which is not UTF-8, becomes the
// three bytes of U+FFFD.
TEST(LogHub, LinesAreSplitCutAndKeptInARing) {
  LogHub hub;
  hub.write("one\n  \nthree\r\n");
  EXPECT_EQ(hub.recent_lines(), (std::vector<std::string>{"one", "three"}));
  hub.write(std::string(5000, 'x') + "\n");
  EXPECT_EQ(hub.recent_lines().back().size(), 4096u);
  hub.write("bad \xff byte\n");
  EXPECT_EQ(hub.recent_lines().back(), "bad \xef\xbf\xbd byte");
  // One line more than the ring's 2000: writing 0 to 2000 pushes out everything older and then "0"
  // itself, so "1" is at the front.
  for (int i = 0; i < 2001; ++i) hub.write(std::to_string(i) + "\n");
  auto lines = hub.recent_lines();
  EXPECT_EQ(lines.front(), "1");
  EXPECT_EQ(lines.back(), "2000");
}

TEST(LogHub, TheBudgetTakesTheNewestLinesThatFit) {
  struct Case {
    std::string line;
    std::size_t lines_written;
    std::size_t expected;
  };
  // The second case by its numbers: 102 lines of 4008 bytes make 408,816, and a 103rd would make
  // 412,824, past 409,600. The third gives the same count from half the characters, so the budget
  // must count escaped bytes.
  std::vector<Case> cases{
      {std::string(98, 'a'), 2000, 2000},     // 100 bytes as JSON each
      {std::string(3998, 'a'), 200, 102},     // 4000 + 8 each: 102 fit 409,600
      {std::string(1999, '"'), 300, 102},     // every quote escaped: 4000 as JSON
  };
  for (const auto& c : cases) {
    LogHub hub;
    for (std::size_t i = 0; i < c.lines_written; ++i) hub.write(c.line + "\n");
    auto lines = hub.recent_lines();
    EXPECT_EQ(lines.size(), c.expected) << c.line.substr(0, 3);
  }
}

TEST(LogHub, EscapeHeavyLinesStillMakeAReplyWithinTheMessageLimit) {
  LogHub hub;
  const std::string nasty(4096, '\x01');  // six bytes each as JSON
  for (int i = 0; i < 2000; ++i) hub.write(nasty + "\n");
  records::Message reply{records::Message::Logs{hub.recent_lines()}};
  EXPECT_FALSE(std::get<records::Message::Logs>(reply.body).lines.empty());
  EXPECT_TRUE(ipc::encode_message_frame(reply));
}

// A subscription starts at the moment it is made: "before" is already in the ring but is not
// replayed, so the queue is empty after the one line.
TEST(LogHub, LiveLinesReachSubscribersOnly) {
  LogHub hub;
  hub.write("before\n");
  auto rx = hub.subscribe();
  hub.write("after\n");
  auto r = rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<0>(*r), "after");
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace qel::test
