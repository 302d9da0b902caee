/*
 * Checks how Options is read from JSON and written back. A table of texts goes through the
 * buffered reader, and each row expects either a value or an exact refusal. A second test reads
 * text directly and finds the same wording with a line and column added. The last one compares the
 * written text character by character and reads it back to an equal value, so a change to key
 * order, defaults or wording shows up here.
 */
#include "qel-records/options.hpp"

#include <gtest/gtest.h>

#include "cases.hpp"
#include "ip_text.hpp"
#include "qel-records/json/record.hpp"

namespace qel::records {
namespace {

using testing::ReadCase;

using qel::test::net;

// Starts from a default Options and lets the callable change it in place, so an expected value
// names just the fields its text sets and the rest stand for the defaults.
Options options_with(auto&& change) {
  Options o;
  change(o);
  return o;
}

// Options arrive inside a connect request, already buffered: their faults
// carry no position there.

TEST(Options, ReadsDefaultsFormsAndRefusals) {
  const std::string splits = "one of `full`, `include`, `exclude`";
  // A row holds a name, a JSON text and the outcome: an Options for success, a string for a
  // refusal. A split may be a name or a one-key map holding null or {}. A transport may also be a
  // zero-based index: 2 is the third of auto, udp and tcp, and 3 is out of range.
  std::vector<ReadCase<Options>> cases = {
      {"empty object", "{}", Options{}},
      {"split and one network", R"({"networks":["10.0.0.0/8"],"split":"exclude"})", options_with([](Options& o) {
         o.split = SplitMode::Exclude;
         o.networks = {net("10.0.0.0/8")};
       })},
      {"host bits kept", R"({"local_networks":["10.0.0.1/8","2001:db8::1/128"]})",
       options_with([](Options& o) { o.local_networks = {net("10.0.0.1/8"), net("2001:db8::1/128")}; })},
      {"address without prefix", R"({"networks":["10.0.0.0"]})", "invalid IP address syntax"},
      {"IPv4 prefix 33", R"({"networks":["10.0.0.0/33"]})", "invalid IP address syntax"},
      {"IPv4 prefix of three digits", R"({"networks":["10.0.0.0/008"]})", "invalid IP address syntax"},
      {"IPv6 prefix 129", R"({"networks":["::/129"]})", "invalid IP address syntax"},
      {"network not a string", R"({"networks":[10]})",
       "invalid type: integer `10`, expected IPv4 or IPv6 network address"},
      {"networks not an array", R"({"networks":"10.0.0.0/8"})",
       "invalid type: string \"10.0.0.0/8\", expected a sequence"},
      {"split as one-key map", R"({"split":{"include":null}})", options_with([](Options& o) { o.split = SplitMode::Include; })},
      {"split as one-key map of {}", R"({"split":{"exclude":{}}})", options_with([](Options& o) { o.split = SplitMode::Exclude; })},
      {"split map with two keys", R"({"split":{"include":null,"full":null}})",
       "invalid value: map, expected map with a single key"},
      {"split map with a value", R"({"split":{"include":1}})", "invalid type: integer `1`, expected unit"},
      {"split capital", R"({"split":"Include"})", "unknown variant `Include`, expected " + splits},
      {"split as boolean", R"({"split":true})", "invalid type: boolean `true`, expected string or map"},
      {"transport number 2", R"({"transport":2})", options_with([](Options& o) { o.transport = Transport::Tcp; })},
      {"transport number 3", R"({"transport":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"transport unknown", R"({"transport":"quic"})", "unknown variant `quic`, expected one of `auto`, `udp`, `tcp`"},
      {"adblock null", R"({"adblock":null})", "invalid type: null, expected a boolean"},
      {"switches", R"({"adblock":true,"keep_dns":true,"allow_ipv6":true,"port_forward":true,"bypass_local":true})",
       options_with([](Options& o) { o.adblock = o.keep_dns = o.allow_ipv6 = o.port_forward = o.bypass_local = true; })},
      {"unknown key", R"({"colour":{"a":[1]},"adblock":true})", options_with([](Options& o) { o.adblock = true; })},
      {"split twice", R"({"split":"full","split":"full"})", "duplicate field `split`"},
      {"not an object", R"("full")", "invalid type: string \"full\", expected struct Options"},
      {"array form, short", R"(["include",["10.0.0.0/8"],true])", options_with([](Options& o) {
         // The array form fills fields in the order the writer uses: split, networks,
         // bypass_local. Three elements are enough and the other six fields keep their defaults,
         // while the ten elements of the next row are refused.
         o.split = SplitMode::Include;
         o.networks = {net("10.0.0.0/8")};
         o.bypass_local = true;
       })},
      {"array form, long", R"([0,[],false,[],0,false,false,false,false,null])",
       "invalid length 10, expected 9 elements in sequence"},
  };
  testing::run_read_cases<Options>(cases, testing::read_buffered<Options>);
}

TEST(Options, FromTextFaultsCarryTheirPosition) {
  auto r = json::read_text<Options>(R"({"adblock":null})");
  ASSERT_FALSE(r);
  // The text has 16 characters and `null` fills columns 12 to 15, so the reported column is that
  // of the value's last character.
  EXPECT_EQ(r.error().display(), "invalid type: null, expected a boolean at line 1 column 15");
  // The typed error keeps wording and position apart; display() shows them joined.
  auto* typed = r.error().root_as<json::ReadError>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->text, "invalid type: null, expected a boolean");
  ASSERT_TRUE(typed->at);
  EXPECT_EQ(typed->at->column, 15u);
}

TEST(Options, WriterMatchesHandWrittenText) {
  Options o;
  o.split = SplitMode::Include;
  o.networks = {net("10.0.0.1/8"), net("2001:db8::/32")};
  o.transport = Transport::Tcp;
  o.adblock = true;
  const std::string text =
      R"({"split":"include","networks":["10.0.0.1/8","2001:db8::/32"],"bypass_local":false,"local_networks":[],"transport":"tcp","keep_dns":false,"allow_ipv6":false,"adblock":true,"port_forward":false})";
  EXPECT_EQ(json::write_text(o), text);
  EXPECT_EQ(json::read_text<Options>(text).value(), o);
}

}  // namespace
}  // namespace qel::records
