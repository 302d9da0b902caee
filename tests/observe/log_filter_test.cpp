/*
 * Checks how log level texts are parsed and how filters decide, by level and target, whether a
 * line passes. A parsed level goes into service_filter, and the resulting filter answers enabled()
 * for one target and max_level() for the most verbose level it lets through. Rules match the
 * beginning of a target, and the longest match overrides the default level.
 */
#include <gtest/gtest.h>

#include "qel-observe/log_filter.hpp"
#include "qel-observe/targets.hpp"

namespace {

using namespace qel::observe;

// Letter case is ignored, and 1 to 5 run from Error to Trace. One plus sign and leading zeros are
// accepted, so "+0004" reads as 4, Debug.
TEST(LogLevel, AcceptedTexts) {
  struct Case {
    std::string_view text;
    Level level;
  } cases[] = {
      {"INFO", Level::Info}, {"Info", Level::Info}, {"3", Level::Info},    {"+3", Level::Info},
      {"003", Level::Info},  {"error", Level::Error}, {"WaRn", Level::Warn}, {"DEBUG", Level::Debug},
      {"trace", Level::Trace}, {"1", Level::Error},   {"5", Level::Trace},   {"+0004", Level::Debug},
      {"00000000000000000000000002", Level::Warn},
  };
  for (auto& c : cases) {
    auto got = parse_level(c.text);
    // Stops the test on a refused text, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.level) << c.text;
  }
  EXPECT_EQ(service_filter(*parse_level("INFO")), service_filter(*parse_level("Info")));
  EXPECT_EQ(service_filter(*parse_level("Info")), service_filter(*parse_level("3")));
}

TEST(LogLevel, RefusedTexts) {
  // Zero is refused in every spelling here, and the twenty-digit number must not wrap into range.
  // The last text starts with a non-ASCII capital I, which must not fold to "i".
  for (std::string_view text : {"0", "off", "OFF", "verbose", "", " info", "info ", "\tinfo", "6", "-1", "+", "++3",
                                "+-3", "3.0", "1e0", "warning", "infoo", "00", "+0", "99999999999999999999",
                                "\xc4\xb0nfo"}) {
    EXPECT_FALSE(parse_level(text)) << text;
  }
  EXPECT_EQ(invalid_level_text(" info"), "invalid log level ` info`");
  EXPECT_EQ(invalid_level_text(""), "invalid log level ``");
}

TEST(LogFilter, UdpSocketLayerHeldAtError) {
  const std::string udp(kUdpSocketTarget);
  Filter trace = service_filter(Level::Trace);
  EXPECT_FALSE(trace.enabled(Level::Debug, udp));
  EXPECT_FALSE(trace.enabled(Level::Warn, udp));
  EXPECT_FALSE(trace.enabled(Level::Trace, udp + "::send"));  // targets beginning with it
  EXPECT_TRUE(trace.enabled(Level::Error, udp));
  EXPECT_TRUE(trace.enabled(Level::Debug, "qel_client::manager"));
  EXPECT_TRUE(trace.enabled(Level::Trace, "qel_transport::hop"));
  // The maximum stays at Trace although the socket rule is stricter.
  EXPECT_EQ(trace.max_level(), Level::Trace);

  Filter error = service_filter(Level::Error);
  for (auto target : {"qel_client::manager", "qel_platform::net", "spdlog", kUdpSocketTarget.data()}) {
    EXPECT_FALSE(error.enabled(Level::Warn, target)) << target;
    EXPECT_TRUE(error.enabled(Level::Error, target)) << target;
  }
  EXPECT_EQ(error.max_level(), Level::Error);

  Filter info = service_filter(Level::Info);
  EXPECT_TRUE(info.enabled(Level::Info, "x"));
  EXPECT_FALSE(info.enabled(Level::Debug, "x"));
  EXPECT_EQ(info.max_level(), Level::Info);
}

TEST(LogFilter, MostSpecificRuleWins) {
  Filter d = desktop_filter();
  EXPECT_TRUE(d.enabled(Level::Warn, "other::lib"));
  EXPECT_FALSE(d.enabled(Level::Info, "other::lib"));
  EXPECT_TRUE(d.enabled(Level::Info, "qel_client::manager"));
  EXPECT_TRUE(d.enabled(Level::Info, "qel"));
  EXPECT_FALSE(d.enabled(Level::Debug, "qel_gui"));
  EXPECT_FALSE(d.enabled(Level::Warn, kUdpSocketTarget));  // longer than "qel"
  EXPECT_TRUE(d.enabled(Level::Error, kUdpSocketTarget));
  EXPECT_EQ(d.max_level(), Level::Info);

  // Order of the rules does not matter, only their length.
  Filter f(Level::Error, {{"a::b", Level::Trace}, {"a", Level::Warn}});
  // Both rules match "a::b::c" and the longer gives Trace; "a::c" matches only "a", and "b" falls
  // back to Error.
  EXPECT_TRUE(f.enabled(Level::Trace, "a::b::c"));
  EXPECT_FALSE(f.enabled(Level::Info, "a::c"));
  EXPECT_TRUE(f.enabled(Level::Warn, "a::c"));
  EXPECT_FALSE(f.enabled(Level::Warn, "b"));
}

}  // namespace
