// Account and plan texts, and the names users see of regions and nodes.

#include <gtest/gtest.h>

#include "qel-gui/account/regions.hpp"
#include "qel-gui/account/texts.hpp"

namespace qel::gui {
namespace {

// Checks the texts shown for errors, remaining time and speed, and the names, numbers and choice
// of nodes. Most tests are tables of input and expected output, so a new rule is usually one more
// row. refused() and node() build the records that the tables feed in, with defaults for whatever
// a row does not care about. The node names depend on the whole list passed along, because a node
// without a usable number of its own is numbered by its place among its neighbours.
records::ControlError refused(std::string code, std::uint16_t status = 400,
                              std::optional<std::uint64_t> retry = std::nullopt) {
  return records::ControlError{records::ControlError::Refused{status, std::move(code), "m", retry}};
}

TEST(AccountTexts, ErrorCodes) {
  const records::ControlError network{records::ControlError::Network{"x"}};
  const std::string net = "The service cannot be reached. Check the network and try again.";
  const std::string upgrade = "This version is no longer supported. Update to keep using the service.";
  struct Case {
    int language;
    records::ControlError e;
    std::string text;
  };
  // Known codes win over the status: node_unavailable with 426 keeps its own text, while the
  // unknown code quota turns into the upgrade text at 426 and the general one at 400. Codes are
  // case-sensitive, so "Network" is unknown. A retry time of 0 is shown as 1 second, and a missing
  // one as "in a moment". Language 5 reads as Traditional Chinese, like 2.
  const std::vector<Case> cases{
      {0, network, net},
      {0, refused("network"), net},
      {1, network, "无法连接到服务,请检查网络后重试。"},
      {0, refused("Network"), "The service could not do this (code Network). Try again later."},
      {0, refused("too_many_orders", 429, 0), "Too many payment attempts. Try again in 1 seconds."},
      {2, refused("too_many_orders", 429, 30), "操作太頻繁,請 30 秒後再試"},
      {0, refused("too_many_orders", 429), "Too many payment attempts. Try again in a moment."},
      {0, refused("quota", 426), upgrade},
      {0, refused("quota", 400), "The service could not do this (code quota). Try again later."},
      {1, refused("", 500), "服务暂时无法完成此操作(代码 ),请稍后再试。"},
      {0, refused("node_unavailable", 426), "This node is not available right now. Choose another one."},
      {5, refused("no_device"), "帳號的裝置數已達上限,移除一台後本裝置才能使用。"},
      {0, refused("gateway_error"), "The payment service did not accept the order; try again later."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code_text(c.language, c.e), c.text);
}

TEST(AccountTexts, TimeLeftAndSpeed) {
  // Units round down, but never below one minute: 119 s is 1 minute, 3,599 s is 59 minutes. Hours
  // run up to two full days, so 172,799 s is 47 hours and 172,800 s is 2 days. Zero and less have
  // expired.
  const std::vector<std::pair<std::int64_t, std::string>> left{
      {59, "1 minute left"},      {60, "1 minute left"},       {119, "1 minute left"}, {120, "2 minutes left"},
      {3'599, "59 minutes left"}, {3'600, "1 hour left"},      {172'799, "47 hours left"},
      {172'800, "2 days left"},   {0, "expired"},              {-5, "expired"},
  };
  for (const auto& [l, text] : left) EXPECT_EQ(time_left_text(0, 1'000'000 + l, 1'000'000), text) << l;
  EXPECT_EQ(time_left_text(1, 3 * 86'400, 0), "3 天后到期");
  // The true difference does not fit in 64 bits. It has to stop at INT64_MAX, since a wrapped
  // result would be negative and read as expired; the next line checks the opposite end.
  EXPECT_EQ(time_left_text(0, INT64_MAX, INT64_MIN), fmt::format("{} days left", INT64_MAX / 86'400));
  EXPECT_EQ(time_left_text(0, INT64_MIN, INT64_MAX), "expired");

  // From 1,000 kbps on, the value is rounded to whole Mbps with halves going to the even number:
  // 1.5 and 2.5 both give 2. Zero means no limit, and a negative value is printed as it is.
  const std::vector<std::pair<std::int32_t, std::string>> speeds{
      {0, "unlimited"}, {999, "999 kbps"}, {1'000, "1 Mbps"},   {1'499, "1 Mbps"},
      {1'500, "2 Mbps"}, {2'500, "2 Mbps"}, {20'000, "20 Mbps"}, {-3, "-3 kbps"},
  };
  for (const auto& [k, text] : speeds) EXPECT_EQ(speed_text(0, k), text) << k;
  EXPECT_EQ(speed_text(2, 0), "不限速");
}

records::Node node(std::string id, std::string region, std::string name, bool allowed = true) {
  records::Node n;
  n.id = std::move(id);
  n.region = std::move(region);
  n.name = std::move(name);
  n.allowed = allowed;
  return n;
}

TEST(Regions, CodesNamesAndCityKeys) {
  // Two letters count as a code only when no further letter follows: "de berlin" gives de, but
  // "jpn" stays whole. Trimming includes the ideographic space U+3000, and lower-casing goes
  // beyond ASCII.
  const std::vector<std::pair<std::string, std::string>> codes{
      {"  JP-Osaka \u3000", "jp"}, {"jpn", "jpn"}, {"j", "j"}, {"", ""}, {"Europe", "europe"}, {"de berlin", "de"},
      {"ÄÖ", "äö"}};
  for (const auto& [text, code] : codes) EXPECT_EQ(node_region_code(text), code) << text;

  EXPECT_EQ(region_name(1, "tw-taipei"), "台湾");
  EXPECT_EQ(region_name(2, "tw-taipei"), "台灣");
  EXPECT_EQ(region_name(0, "qq-1"), "QQ");
  EXPECT_EQ(region_name(0, "Mars"), "MARS");
  EXPECT_EQ(region_name(0, "straße"), "STRASSE");  // full case mapping
  EXPECT_EQ(region_name(0, ""), "");

  // The key is the run of letters after a two-letter code and a separator, so "us-new-york" ends
  // at "new". A digit there, a longer prefix, or an accented letter in place of the separator
  // gives no city.
  const std::vector<std::pair<std::string, std::string>> cities{
      {"jp-tokyo", "tokyo"}, {"US-NewYork-2", "newyork"}, {"us-new-york", "new"}, {"sg", ""}, {"sg-", ""},
      {"jp-7", ""},          {"jpx-tokyo", ""},           {"jp\xC3\xA9tokyo", ""}};
  for (const auto& [text, key] : cities) EXPECT_EQ(city_key(text), key) << text;
}

TEST(Regions, DisplayNamesAndNumbers) {
  // Digits ending a name give the number, padded to two places. The other Los Angeles nodes are
  // numbered in name order: a, b, c, then n99999999999. Sorting by id would put "big" before "c"
  // and swap the last two.
  const std::vector<records::Node> list{
      node("1", "jp-tokyo", "tokyo-01"), node("2", "sg", "sg2"),
      node("3", "hk", "hk-12"),          node("b", "us-la", "b"),
      node("a", "us-la", "a"),           node("c", "us-la", "c"),
      node("z", "ch-zurich", "zh"),      node("big", "us-la", "n99999999999"),
  };
  EXPECT_EQ(node_display_name(0, list[0], list), "Japan-Tokyo-#01");
  EXPECT_EQ(node_display_name(1, list[0], list), "日本-东京-#01");
  EXPECT_EQ(node_display_name(0, list[1], list), "Singapore-#02");
  EXPECT_EQ(node_display_name(0, list[2], list), "Hong Kong-#12");
  EXPECT_EQ(city_name(0, list[3], list), "Los Angeles-#02");
  EXPECT_EQ(city_name(0, list[4], list), "Los Angeles-#01");
  EXPECT_EQ(city_name(0, list[5], list), "Los Angeles-#03");
  EXPECT_EQ(city_name(0, list[7], list), "Los Angeles-#04");  // over 32 bits: by position
  EXPECT_EQ(city_name(1, list[6], list), "Zurich-#01");
  EXPECT_EQ(node_display_name(0, list[6], list), "CH-Zurich-#01");
  EXPECT_EQ(group_nodes(list, list[3]).size(), 4u);
  // A number taken from the name needs no list, and three digits are not cut to two.
  EXPECT_EQ(node_number_text(node("x", "fr", "p123"), {}), "#123");
}

TEST(Regions, BestNodeInRegion) {
  records::Node busy = node("busy", "jp-tokyo", "Tokyo 1");
  busy.load = records::Load{0, 0, {}, 90, {}, {}};
  const std::vector<records::Node> list{busy, node("idle", "jp-osaka", "Osaka"), node("twin", "jp", "Aso"),
                                        node("barred", "kr", "Seoul", false)};
  EXPECT_EQ(best_node_in_region(list, {}, "jp")->id, "twin");  // ties by name: "Aso" < "Osaka"
  // An entry in the map outranks load: "busy" wins with its 10 although its load is 90 and the
  // others have no entry.
  EXPECT_EQ(best_node_in_region(list, {{"busy", 10}}, "jp")->id, "busy");
  // The only node in kr is not allowed, so there is no result rather than a barred node.
  EXPECT_EQ(best_node_in_region(list, {}, "kr"), nullptr);
}

}  // namespace
}  // namespace qel::gui
