/*
 * Checks how node records are read and written as JSON, how a node is chosen by load, and how a
 * node becomes a link. The reading cases take two paths, straight from text and through an already
 * parsed value, which must agree except for the position at the end of a message and for arrays
 * that are too long. The cases build on one base node and one matching JSON text, so an expected
 * value states just what differs. The later tests work on nodes made in memory and cover the load
 * rating, the two pick functions and the decoding of the key pin.
 */
#include "qel-records/node.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "cases.hpp"

namespace qel::records {
namespace {

using testing::ReadCase;

// The nine members a node object cannot do without, with no braces around them so that more can be
// appended. It must stay in step with base().
const std::string kRequired =
    R"("id":"n1","name":"Tokyo 1","region":"jp","host":"h","port":443,"pin":"p","sni":"s","udp":true,"tcp":false)";

// Leaves tcp, load, allowed, tier and required_plan at their defaults. The text above says
// "tcp":false, so the comparison holds only while the default of tcp is false.
Node base() {
  Node n;
  n.id = "n1";
  n.name = "Tokyo 1";
  n.region = "jp";
  n.host = "h";
  n.port = 443;
  n.pin = "p";
  n.sni = "s";
  n.udp = true;
  return n;
}
// Gives a changed copy of the base node, so that a table row shows nothing but its difference.
Node node_with(auto&& change) {
  Node n = base();
  change(n);
  return n;
}
// The extra text is empty or starts with a comma, as it directly follows the last required member.
std::string obj(const std::string& extra) { return "{" + kRequired + extra + "}"; }

std::vector<ReadCase<Node>> node_cases() {
  // Null is accepted for load but not for allowed or tier, although they too may be left out.
  // Values are judged as they are met, so an object with nothing but a bad port reports the port
  // and not the missing id. Load may be absent from an object, yet the array form needs its tenth
  // element: ten are enough, nine fail. The array form of load may stop after four of its six
  // elements.
  return {
      {"nine keys", obj(""), base()},
      {"allowed null", obj(R"(,"allowed":null)"), "invalid type: null, expected a boolean"},
      {"tier null", obj(R"(,"tier":null)"), "invalid type: null, expected a string"},
      {"load null", obj(R"(,"load":null)"), base()},
      {"load empty", obj(R"(,"load":{})"), node_with([](Node& n) { n.load = Load{}; })},
      {"load figures", obj(R"(,"load":{"tx_bps":9,"sessions":1,"cpu":null,"score":150})"), node_with([](Node& n) {
         // The order is sessions, devices, cpu, score, rx_bps, tx_bps. A missing count becomes 0,
         // here devices, while the other missing figures have no value. A score of 150 is kept as
         // read; the limit of 100 belongs to the rating.
         n.load = Load{1, 0, std::nullopt, 150, std::nullopt, 9};
       })},
      {"load sessions null", obj(R"(,"load":{"sessions":null})"), "invalid type: null, expected u64"},
      {"load cpu fraction", obj(R"(,"load":{"cpu":12.5})"), "invalid type: floating point `12.5`, expected u64"},
      {"load negative", obj(R"(,"load":{"devices":-1})"), "invalid value: integer `-1`, expected u64"},
      {"load as string", obj(R"(,"load":"busy")"), "invalid type: string \"busy\", expected struct Load"},
      {"load array", obj(R"(,"load":[1,2,null,4])"), node_with([](Node& n) { n.load = Load{1, 2, std::nullopt, 4, {}, {}}; })},
      {"port 65535", R"({"id":"n1","name":"Tokyo 1","region":"jp","host":"h","port":65535,"pin":"p","sni":"s","udp":true,"tcp":false})",
       node_with([](Node& n) { n.port = 65535; })},
      {"port 65536", R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {"port -1", R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {"port 443.0", R"({"port":443.0})", "invalid type: floating point `443.0`, expected u16"},
      {"port string", R"({"port":"443"})", "invalid type: string \"443\", expected u16"},
      {"Port capital", R"({"id":"n1","name":"Tokyo 1","region":"jp","host":"h","Port":443,"pin":"p","sni":"s","udp":true,"tcp":false})",
       "missing field `port`"},
      {"unknown nested key", obj(R"(,"extra":{"a":[1,[2,{"b":null}]]})"), base()},
      {"required_plan empty", obj(R"(,"required_plan":"")"), node_with([](Node& n) { n.required_plan = ""; })},
      {"duplicate", obj(R"(,"udp":true)"), "duplicate field `udp`"},
      {"flags", obj(R"(,"allowed":false,"tier":"gold","required_plan":"pro")"), node_with([](Node& n) {
         n.allowed = false;
         n.tier = "gold";
         n.required_plan = "pro";
       })},
      {"array of ten", R"(["n1","Tokyo 1","jp","h",443,"p","s",true,false,null])", base()},
      {"array of nine", R"(["n1","Tokyo 1","jp","h",443,"p","s",true,false])",
       "invalid length 9, expected struct Node with 13 elements"},
      {"not a record", "5", "invalid type: integer `5`, expected struct Node"},
  };
}

// Text faults end with their position; strip it to compare both paths.
std::string without_position(std::string s) {
  // Searching from the end cuts off the position at the tail, even if the same words also occurred
  // earlier in the message.
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

// Both readers get the same input and must give the same node or the same message. The text path
// adds its position at the end, which a parsed value no longer has.
TEST(Node, ReadsFromTextAndFromABufferedValueAlike) {
  for (const auto& c : node_cases()) {
    SCOPED_TRACE(c.what);
    auto text = Node::deserialize(c.input);
    auto v = json::parse(c.input);
    // The inputs are well-formed JSON, so a failure here means a broken table row; the faults
    // under test lie in the record and not in the syntax.
    ASSERT_TRUE(v);
    auto value = Node::from_value(*v);
    if (const auto* want = std::get_if<Node>(&c.expected)) {
      ASSERT_TRUE(text) << text.error().display();
      ASSERT_TRUE(value) << value.error().display();
      EXPECT_EQ(*text, *want);
      EXPECT_EQ(*value, *want);
    } else {
      ASSERT_FALSE(text);
      ASSERT_FALSE(value);
      EXPECT_EQ(without_position(text.error().display()), std::get<std::string>(c.expected));
      EXPECT_NE(text.error().display().find(" at line 1 column "), std::string::npos);
      EXPECT_EQ(value.error().display(), std::get<std::string>(c.expected));
    }
  }
}

// Reading from text, the record is full after 13 elements and the next one is simply unexpected
// input: column 67 is where the fourteenth element stands. A parsed array knows its length
// beforehand and reports 14 against 13.
TEST(Node, TooLongArraysDifferByPath) {
  const std::string fourteen = R"(["n1","Tokyo 1","jp","h",443,"p","s",true,false,null,true,"",null,1])";
  EXPECT_EQ(Node::deserialize(fourteen).error().display(), "trailing characters at line 1 column 67");
  EXPECT_EQ(Node::from_value(*json::parse(fourteen)).error().display(),
            "invalid length 14, expected 13 elements in sequence");
  // The same difference holds for a nested record: load has six fields and gets seven elements.
  const std::string seven_load = obj(R"(,"load":[0,0,0,0,0,0,0])");
  EXPECT_EQ(without_position(Node::deserialize(seven_load).error().display()), "trailing characters");
  EXPECT_EQ(Node::from_value(*json::parse(seven_load)).error().display(),
            "invalid length 7, expected 6 elements in sequence");
}

TEST(Nodes, ReadsTheList) {
  // In "[[]]" the outer array is the record and the inner one its single field, the empty list.
  // That is why "[]" is a record without its field and fails with length 0. The message for a
  // failing node gives the position inside that node, here column 17, where the 1 stands.
  std::vector<ReadCase<Nodes>> cases = {
      {"empty list", R"({"nodes":[]})", Nodes{}},
      {"two nodes", "{\"nodes\":[" + obj("") + "," + obj(R"(,"tier":"x")") + "]}",
       Nodes{{base(), node_with([](Node& n) { n.tier = "x"; })}}},
      {"empty object", "{}", "missing field `nodes` at line 1 column 2"},
      {"twice", R"({"nodes":[],"nodes":[]})", "duplicate field `nodes` at line 1 column 19"},
      {"array form", "[[]]", Nodes{}},
      {"empty array", "[]", "invalid length 0, expected struct Nodes with 1 element at line 1 column 2"},
      {"not a record", "null", "invalid type: null, expected struct Nodes at line 1 column 4"},
      {"first failing element", R"({"nodes":[{"id":1}]})", "invalid type: integer `1`, expected a string at line 1 column 17"},
  };
  testing::run_read_cases<Nodes>(cases, [](const std::string& s) { return Nodes::deserialize(s); });
}

// The record is judged before what follows it, and a buffered array form of
// one field too long names "1 element".
TEST(Nodes, FaultOrderAndSurplusOfOneFieldRecord) {
  // With two faults in one text the earlier one wins: the record must be complete and sound before
  // the text after it is looked at. White space after the record is no fault, but the x on the
  // second line is, at column 2 after one space.
  std::vector<ReadCase<Nodes>> cases = {
      {"fault before trailing", R"({"nodes":null} x)", "invalid type: null, expected a sequence at line 1 column 13"},
      {"missing before trailing", R"({} [)", "missing field `nodes` at line 1 column 2"},
      {"sound record then trailing", "{\"nodes\":[]}\n x", "trailing characters at line 2 column 2"},
      {"sound record then space", "{\"nodes\":[]} \r\n\t", Nodes{}},
  };
  testing::run_read_cases<Nodes>(cases, [](const std::string& s) { return Nodes::deserialize(s); });
  // This array holds two lists where the record has one field. The text readers above would stop
  // at the second; the parsed value counts both.
  auto v = json::parse("[[], []]");
  ASSERT_TRUE(v);
  auto r = json::read_value<Nodes>(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid length 2, expected 1 element in sequence");
}

TEST(Node, WriterMatchesHandWrittenText) {
  Node n = node_with([](Node& x) {
    // The two figures without a value, cpu and tx_bps, are written as null and not dropped, so a
    // load that is present has its six members in the text.
    x.load = Load{3, 4, std::nullopt, 5, 6, std::nullopt};
    x.required_plan = "pro";
  });
  const std::string text =
      R"({"id":"n1","name":"Tokyo 1","region":"jp","host":"h","port":443,"pin":"p","sni":"s","udp":true,"tcp":false,"load":{"sessions":3,"devices":4,"cpu":null,"score":5,"rx_bps":6,"tx_bps":null},"allowed":true,"tier":"","required_plan":"pro"})";
  EXPECT_EQ(n.serialize(), text);
  EXPECT_EQ(Node::deserialize(text).value(), n);
  // Writing adds the four optional members with their defaults, so a node read from the nine
  // required ones comes out longer but reads back equal.
  EXPECT_EQ(base().serialize(), obj(R"(,"load":null,"allowed":true,"tier":"","required_plan":null)"));
}

// A base node with its own id, for tests where load and permission are what counts.
Node loaded(std::string id, std::optional<Load> load, bool allowed = true) {
  Node n = base();
  n.id = std::move(id);
  n.load = load;
  n.allowed = allowed;
  return n;
}

// A rating runs from 0 to 100, and an unknown load counts as idle. The limits matter because the
// figures come from the nodes' JSON and may be as large as 64 bits allow.
TEST(NodeChoice, RatesLoadWithSaturationAndCap) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct C {
    std::optional<Load> load;
    std::uint64_t rating;
  };
  // Traffic is both directions added up and measured against 1 Gbit/s: 250,000,000 gives 25, which
  // outweighs the score of 10. The last row shows why the product must saturate:
  // 184467440737095517 times 100 is 84 more than 2 to the power of 64, so plain arithmetic would
  // leave 84 and rate a flooded node as idle.
  std::vector<C> cases = {
      {std::nullopt, 0},
      {Load{}, 0},
      {Load{50, 30, 99, std::nullopt, {}, {}}, 30},                  // devices, sessions and cpu ignored
      {Load{0, 500, {}, std::nullopt, {}, {}}, 100},                 // devices capped at 100
      {Load{0, 90, {}, 10, {}, {}}, 10},                             // score beats devices
      {Load{0, 0, {}, 150, {}, {}}, 100},                            // capped
      {Load{0, 0, {}, 10, 600'000'000, 400'000'000}, 100},           // 1 Gbit/s rates 100
      {Load{0, 0, {}, 10, 250'000'000, std::nullopt}, 25},           // traffic beats score
      {Load{0, 0, {}, 0, max / 50, std::nullopt}, 100},              // product would wrap
      {Load{0, 0, {}, 0, max, max}, 100},                            // sum would wrap
      {Load{0, 0, {}, 0, 184467440737095517, std::nullopt}, 100},    // x100 wraps to a small number
  };
  for (const auto& c : cases) EXPECT_EQ(load_rating(loaded("x", c.load)), c.rating);
}

// The ratings are 40, 5, 5 and 100. A later node replaces the current choice just when it is
// strictly lower, so b wins over c by coming first.
TEST(NodeChoice, PicksTheFirstStrictlyLowest) {
  std::vector<Node> nodes = {
      loaded("a", Load{0, 40, {}, {}, {}, {}}),
      loaded("b", Load{0, 0, {}, 5, {}, {}}, false),
      loaded("c", Load{0, 0, {}, 5, {}, {}}),
      loaded("d", Load{0, 0, {}, 0, 184467440737095517, {}}),  // would wrap to idle without saturation
  };
  EXPECT_EQ(pick_least_loaded(nodes)->id, "b");
  // This function passes over nodes that are not allowed. That takes out b, and c with the same
  // rating of 5 is chosen.
  EXPECT_EQ(pick_node(nodes)->id, "c");
  // No candidates means no value, whether the list is empty or its one node is not allowed.
  // Callers have to check before they use the result.
  EXPECT_FALSE(pick_least_loaded({}));
  EXPECT_FALSE(pick_node({loaded("z", std::nullopt, false)}));
}

// The pin is Base64 in the URL alphabet without padding, so 32 bytes take exactly 43 characters.
// Host, port and sni are copied from the node, while the token is a fixed text and does not come
// from the node.
TEST(NodeLink, NeedsA32BytePinAndCarriesTheAccountMarker) {
  Node n = base();
  n.pin = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31
  n.sni = "sni.example";
  auto link = node_link(n);
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_EQ(link->host, "h");
  EXPECT_EQ(link->port, 443);
  EXPECT_EQ(link->sni, "sni.example");
  EXPECT_EQ(link->token, "control");  // the marker the nodes expect
  // The pin's bytes equal their own index, so a shifted or swapped byte is noticed at once.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(link->pin[i], i);

  // In 43 characters there are 258 bits, two more than 32 bytes need, and those two must be zero.
  // The good pin ends in 8, which stands for 111100; ending in 9, for 111101, would decode to the
  // same bytes but is refused, so one key has one spelling.
  for (std::string bad : {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",     // padded
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+",      // standard alphabet
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg",       // 31 bytes
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ",   // 34 bytes
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9",      // trailing bits set
                          ""}) {
    n.pin = bad;
    auto r = node_link(n);
    ASSERT_FALSE(r) << bad;
    // The message names the node by its name, not by its id, and does not repeat the pin. It is
    // the same for the six faults.
    EXPECT_EQ(r.error().display(), "node Tokyo 1 has no valid key pin");
  }
}

}  // namespace
}  // namespace qel::records
