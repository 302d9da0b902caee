/*
 * Checks that the kill-switch state turns into one exact line of JSON and back, and that faulty
 * JSON gives an exact message with its position. Hand-written text is compared with what
 * serialize() returns and then fed to deserialize(), so a mistake shared by writer and reader
 * would still show. The reading table pairs an input with either the expected State or the
 * expected error text and hands both to a shared runner. The closing test prints the Allow part by
 * itself in indented form.
 */
#include "qel-records/killswitch_state.hpp"

#include <gtest/gtest.h>

#include "cases.hpp"
#include "ip_text.hpp"

namespace qel::records {
namespace {

using testing::ReadCase;

// The parse result is dereferenced without a check, so these two helpers take valid literals and
// nothing else.
IpAddr ip(std::string_view s) { return *IpAddr::parse(s); }
SocketAddr sa(std::string_view s) { return *SocketAddr::parse(s); }
using qel::test::net;

// The text of a State with nothing set. Unset values appear as null and empty lists and maps stay
// in place, so the set of members does not depend on the content.
const std::string kEmpty =
    R"({"allow":{"tunnel_interface":null,"endpoints":[],"hosts":[],"local_networks":[]},"pf_token":null,"backend":null,"names":{}})";

TEST(State, WriterMatchesHandWrittenText) {
  EXPECT_EQ(State{}.serialize(), kEmpty);

  State s;
  s.allow.tunnel_interface = "qel0";
  s.allow.endpoints = {sa("192.0.2.1:443"), sa("[2001:db8::1]:443"), sa("[fe80::1%3]:51820")};
  // The IPv4-mapped address must come out as it went in, not shortened to plain 192.0.2.9.
  s.allow.hosts = {ip("198.51.100.7"), ip("::ffff:192.0.2.9")};
  s.allow.local_networks = {net("10.1.2.3/8"), net("fd00::/8")};
  s.backend = "nft";
  // The names go in with zeta first but are written with alpha first, so the text does not depend
  // on insertion order. The addresses under one name keep their own order, here IPv6 before IPv4.
  s.names["zeta.example"] = {ip("192.0.2.5")};
  s.names["alpha.example"] = {ip("2001:db8::5"), ip("192.0.2.6")};
  const std::string text =
      R"({"allow":{"tunnel_interface":"qel0","endpoints":["192.0.2.1:443","[2001:db8::1]:443","[fe80::1%3]:51820"],)"
      R"("hosts":["198.51.100.7","::ffff:192.0.2.9"],"local_networks":["10.1.2.3/8","fd00::/8"]},)"
      R"("pf_token":null,"backend":"nft","names":{"alpha.example":["2001:db8::5","192.0.2.6"],"zeta.example":["192.0.2.5"]}})";
  EXPECT_EQ(s.serialize(), text);
  EXPECT_EQ(State::deserialize(text).value(), s);
}

// Top-level members may be missing and then take their defaults, but an allow object must bring
// its three lists; just its tunnel_interface may be left out.
TEST(State, Reads) {
  State with_names;
  with_names.names["a"] = {ip("192.0.2.2")};
  State arrayed;
  arrayed.backend = "b";
  // Columns count from 1 and point at the last character read: in the empty allow case the inner
  // closing brace is character 11. A repeated record field is an error, while a repeated key
  // inside the names map replaces the earlier entry. In array form the outer record may stop
  // before names, but allow needs its four elements. A wrong pf_token is reported without its
  // value, unlike the host given as a number, so the token's content stays out of error texts.
  std::vector<ReadCase<State>> cases = {
      {"empty object", "{}", State{}},
      {"allow empty", R"({"allow":{}})", "missing field `endpoints` at line 1 column 11"},
      {"allow lists", R"({"allow":{"endpoints":[],"hosts":[],"local_networks":[]}})", State{}},
      {"allow interface null", R"({"allow":{"tunnel_interface":null,"endpoints":[],"hosts":[],"local_networks":[]}})", State{}},
      {"endpoint without brackets", R"({"allow":{"endpoints":["2001:db8::1:443"],"hosts":[],"local_networks":[]}})",
       "invalid socket address syntax at line 1 column 40"},
      {"endpoint without port", R"({"allow":{"endpoints":["192.0.2.1"],"hosts":[],"local_networks":[]}})",
       "invalid socket address syntax at line 1 column 34"},
      {"bad host", R"({"allow":{"endpoints":[],"hosts":["192.0.2"],"local_networks":[]}})",
       "invalid IP address syntax at line 1 column 43"},
      {"network without prefix", R"({"allow":{"endpoints":[],"hosts":[],"local_networks":["10.0.0.0"]}})",
       "invalid IP address syntax at line 1 column 64"},
      {"host as number", R"({"allow":{"endpoints":[],"hosts":[1],"local_networks":[]}})",
       "invalid type: integer `1`, expected IP address at line 1 column 35"},
      {"unknown member skipped", R"({"extra":[1,{"a":null}],"names":{"a":["192.0.2.2"]}})", with_names},
      {"name twice keeps the later", R"({"names":{"a":["192.0.2.1"],"a":["192.0.2.2"]}})", with_names},
      {"key twice", R"({"backend":null,"backend":null})", "duplicate field `backend` at line 1 column 25"},
      {"array form", R"([{"endpoints":[],"hosts":[],"local_networks":[]},null,"b"])", arrayed},
      {"allow array too short", R"({"allow":[null,[]]})", "invalid length 2, expected struct Allow with 4 elements at line 1 column 18"},
      {"pf_token wrong type not echoed", R"({"pf_token":123})", "invalid type: integer, expected a string at line 1 column 15"},
      {"names not a map", R"({"names":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
  };
  testing::run_read_cases<State>(cases, [](const std::string& s) { return State::deserialize(s); });
}

// Changing the hosts must leave the token and the backend name as they were read. The input also
// has its members in another order, and the output returns to the fixed one.
TEST(State, CarriesPfTokenAndBackendThrough) {
  auto s = State::deserialize(R"({"pf_token":"tok","backend":"wfp","allow":{"endpoints":[],"hosts":[],"local_networks":[]}})");
  ASSERT_TRUE(s);
  s->allow.hosts = {ip("192.0.2.1")};
  EXPECT_EQ(s->serialize(),
            R"({"allow":{"tunnel_interface":null,"endpoints":[],"hosts":["192.0.2.1"],"local_networks":[]},"pf_token":"tok","backend":"wfp","names":{}})");
}

}  // namespace
}  // namespace qel::records

#include "qel-records/json/pretty.hpp"

namespace qel::records {
namespace {

TEST(Allow, PrintsWithTwoSpacesPerLevel) {
  Allow a;
  a.hosts = {ip("192.0.2.1"), ip("2001:db8::1")};
  // Filled lists put one item on a line, but an empty list stays as [] without a line break
  // inside.
  EXPECT_EQ(json::write_pretty(a),
            "{\n"
            "  \"tunnel_interface\": null,\n"
            "  \"endpoints\": [],\n"
            "  \"hosts\": [\n"
            "    \"192.0.2.1\",\n"
            "    \"2001:db8::1\"\n"
            "  ],\n"
            "  \"local_networks\": []\n"
            "}");
}

}  // namespace
}  // namespace qel::records
