/*
 * Pins the exact text of log lines: the UTC stamp, the level right-aligned in five columns, then
 * spans, target, message and fields, with and without colour escapes. Each case builds an Event by
 * hand and gives it to a LineFormatter with a fixed time, so no clock, dispatcher or sink takes
 * part and the results compare byte for byte. The last test covers the rule that turns an optional
 * string into the choice between colours and plain text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "qel-observe/log_format.hpp"

namespace {

using namespace qel::observe;
using namespace std::chrono;

// Adds the time of day to midnight of the date as plain durations, so the result is UTC and no
// local time zone enters. The last argument is the part below one second, so 7 means .000007.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(LogFormat, TimeStampInUtcWithMicroseconds) {
  EXPECT_EQ(format_utc_timestamp(at(2026, 12, 15, 7, 41, 52, 123456)), "2026-12-15T07:41:52.123456Z");
  EXPECT_EQ(format_utc_timestamp(at(2027, 1, 2, 3, 4, 5, 7)), "2027-01-02T03:04:05.000007Z");
  EXPECT_EQ(format_utc_timestamp(at(2000, 2, 29, 23, 59, 59, 999999)), "2000-02-29T23:59:59.999999Z");
  // Sub-microsecond parts are cut, not rounded up into the next second.
  EXPECT_EQ(format_utc_timestamp(at(2026, 12, 31, 23, 59, 59, 999999) + nanoseconds{999}),
            "2026-12-31T23:59:59.999999Z");
  // A time before 1970 has a negative count since the epoch. This one is 59.999999 seconds before
  // it, and cutting toward zero would give second 01 instead of 00, so the split has to round
  // down.
  EXPECT_EQ(format_utc_timestamp(sys_days{year{1969} / 12 / 31} + hours{23} + microseconds{59 * 60 * 1000000LL + 1}),
            "1969-12-31T23:59:00.000001Z");
}

TEST(LogFormat, PlainLines) {
  LineFormatter plain(false);
  auto t = at(2026, 12, 15, 7, 41, 52, 123456);
  struct Case {
    Level level;
    std::string_view want;
  } cases[] = {
      {Level::Error, "2026-12-15T07:41:52.123456Z ERROR qel_client::manager: path is up\n"},
      {Level::Warn, "2026-12-15T07:41:52.123456Z  WARN qel_client::manager: path is up\n"},
      {Level::Info, "2026-12-15T07:41:52.123456Z  INFO qel_client::manager: path is up\n"},
      {Level::Debug, "2026-12-15T07:41:52.123456Z DEBUG qel_client::manager: path is up\n"},
      {Level::Trace, "2026-12-15T07:41:52.123456Z TRACE qel_client::manager: path is up\n"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(plain.format(Event{c.level, "qel_client::manager", "path is up", {}}, t), c.want);
  }

  std::vector<Field> fields = {{"remote", "192.0.2.1:443"}, {"error", "timed out"}};
  // Fields follow the message in the order given, and a value with a space in it, such as "timed
  // out", gets no quotes.
  EXPECT_EQ(plain.format(Event{Level::Warn, "qel_client::manager", "probe failed; retrying", fields}, t),
            "2026-12-15T07:41:52.123456Z  WARN qel_client::manager: probe failed; retrying remote=192.0.2.1:443 "
            "error=timed out\n");
  // With an empty message the fields come straight after the target, with one space and not two.
  EXPECT_EQ(plain.format(Event{Level::Info, "t", "", fields}, t),
            "2026-12-15T07:41:52.123456Z  INFO t: remote=192.0.2.1:443 error=timed out\n");

  // Spans print outermost first, and one without fields gets no braces. The vector below holds
  // pointers, so both spans must outlive the format call.
  SpanData outer{"session", {{"id", "3"}, {"node", "ams-1"}}};
  SpanData inner{"path", {}};
  std::vector<const SpanData*> spans = {&outer, &inner};
  EXPECT_EQ(plain.format(Event{Level::Info, "qel_client::manager", "up", fields, spans}, t),
            "2026-12-15T07:41:52.123456Z  INFO session{id=3 node=ams-1}:path: qel_client::manager: up "
            "remote=192.0.2.1:443 error=timed out\n");
}

// The service's lines for its file and windows leave the target out.
TEST(LogFormat, LinesWithoutTheTarget) {
  // The second false drops the target, while the span list in the second case keeps its closing
  // colon.
  LineFormatter bare(false, false);
  auto t = at(2026, 12, 15, 7, 41, 52, 123456);
  std::vector<Field> fields = {{"run", "1"}};
  SpanData span{"session", {{"id", "3"}}};
  std::vector<const SpanData*> spans = {&span};
  EXPECT_EQ(bare.format(Event{Level::Warn, "qel_client::service", "the kill switch holds the network", fields}, t),
            "2026-12-15T07:41:52.123456Z  WARN the kill switch holds the network run=1\n");
  EXPECT_EQ(bare.format(Event{Level::Info, "qel_client::manager", "up", fields, spans}, t),
            "2026-12-15T07:41:52.123456Z  INFO session{id=3}: up run=1\n");
  EXPECT_EQ(bare.format(Event{Level::Info, "t", "", fields}, t), "2026-12-15T07:41:52.123456Z  INFO run=1\n");
}

TEST(LogFormat, OneEventIsOneLine) {
  LineFormatter plain(false);
  std::vector<Field> fields = {{"detail", "a\nb"}};
  // Carriage return, newline and escape become visible text in both message and field value, while
  // the tab passes unchanged. The only real newline left is the one that ends the line.
  EXPECT_EQ(plain.format(Event{Level::Info, "t", "first\r\nsecond\x1b[31m\ttab", fields}, at(2026, 1, 1, 0, 0, 0, 0)),
            "2026-01-01T00:00:00.000000Z  INFO t: first\\r\\nsecond\\x1b[31m\ttab detail=a\\nb\n");
}

TEST(LogFormat, ColouredLine) {
  LineFormatter color(true);
  std::vector<Field> fields = {{"mtu", "1280"}};
  SpanData span{"session", {{"id", "3"}}};
  std::vector<const SpanData*> spans = {&span};
  // The padding space of " INFO" sits inside the colour codes, and field values stay unstyled
  // between the styled name, equals sign and brace.
  EXPECT_EQ(color.format(Event{Level::Info, "qel_client::manager", "up", fields, spans}, at(2026, 12, 15, 7, 41, 52, 1)),
            "\x1b[2m2026-12-15T07:41:52.000001Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[1msession\x1b[0m\x1b[1m{\x1b[0m\x1b[3mid\x1b[0m\x1b[2m=\x1b[0m3\x1b[1m}\x1b[0m: "
            "\x1b[2mqel_client::manager:\x1b[0m up \x1b[3mmtu\x1b[0m\x1b[2m=\x1b[0m1280\n");
  // The empty braces give the epoch as the time, which plays no part because only the level's
  // piece of the line is searched for.
  EXPECT_NE(color.format(Event{Level::Error, "t", "m", {}}, {}).find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_NE(color.format(Event{Level::Warn, "t", "m", {}}, {}).find("\x1b[33m WARN\x1b[0m"), std::string::npos);
}

TEST(LogFormat, NoColorRule) {
  EXPECT_TRUE(color_enabled(std::nullopt));  // unset
  EXPECT_TRUE(color_enabled(""));            // empty
  EXPECT_TRUE(color_enabled("\xff\xfe"));    // not valid Unicode
  EXPECT_FALSE(color_enabled("1"));
  EXPECT_FALSE(color_enabled("0"));          // any non-empty value
  // These two bytes are valid UTF-8, so they count as a value, unlike the invalid pair above,
  // which is treated like an unset one.
  EXPECT_FALSE(color_enabled("\xc3\xa9"));
}

}  // namespace
