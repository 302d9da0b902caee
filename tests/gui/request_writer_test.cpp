// The requests the window writes, against texts written by hand from the
// service's reader: every key, in order, null for what is absent.

#include <gtest/gtest.h>

#include <limits>

#include "qel-records/request.hpp"
#include "qel-gui/records/connection_options.hpp"

namespace qel::gui {
namespace {

using records::Request;

// Each text field holds a different value, and udp and tcp differ, so a writer that mixed up two
// keys would produce the wrong text. The fields left unset matter too: the first account case
// expects them as "load":null, "allowed":true, "tier":"" and "required_plan":null.
records::Node sample_node() {
  records::Node n;
  n.id = "n1";
  n.name = "Tokyo";
  n.region = "jp";
  n.host = "node.example";
  n.port = 65535;
  n.pin = "pin";
  n.sni = "sni.example";
  n.udp = true;
  n.tcp = false;
  return n;
}

// Checks each request both ways: it must serialize to exactly the given text, and that text must
// read back as an equal request. The comparison is of whole strings, so a changed key order, an
// added space or a key omitted instead of written as null fails.
TEST(RequestWriter, EveryVariantAsTheServiceReadsIt) {
  records::Node loaded = sample_node();
  // The session count is the largest 64-bit value, 18446744073709551615. A writer going through a
  // double would round it to 18446744073709551616. Present and absent members alternate, so a null
  // written in the wrong place shows.
  loaded.load =
      records::Load{std::numeric_limits<std::uint64_t>::max(), 2, std::nullopt, 7, std::nullopt, std::nullopt};
  loaded.required_plan = "pro";
  loaded.tier = "gold";

  records::Options options;
  options.split = records::SplitMode::Include;
  options.networks = {*IpNetwork::parse("fd00:0:0:0:0:0:0:0/8"), *IpNetwork::parse("10.1.2.3/8")};
  options.bypass_local = true;
  options.transport = records::Transport::Udp;
  options.adblock = true;

  // The two errors complement each other. This one has a filled chain, a refusal without a retry
  // time and no setup step; the next has an empty chain, which must be written as [] and not null,
  // and a step.
  records::WireError refused{{"connecting", "the plan has ended"},
                             records::ErrorRoot{records::ErrorRoot::Refused{402, "plan", "no plan", std::nullopt}},
                             std::nullopt};
  records::WireError stepped{
      {}, records::ErrorRoot{records::ErrorRoot::Service{records::ServiceCode::Busy}}, records::SetupStep::PinRoute};

  struct Case {
    std::string what;
    Request request;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"hello", Request{Request::Hello{1, "0.1.84"}}, R"({"type":"hello","protocol":1,"version":"0.1.84"})"},
      {"account connect",
       Request{records::Connect{
           records::Target{records::Target::Account{{"https://a.example"}, "ID", "TOKEN", sample_node()}},
           records::Options{}, true, false}},
       R"({"type":"connect","target":{"kind":"account","control":["https://a.example"],"identity":"ID",)"
       R"("session":"TOKEN","node":{"id":"n1","name":"Tokyo","region":"jp","host":"node.example","port":65535,)"
       R"("pin":"pin","sni":"sni.example","udp":true,"tcp":false,"load":null,"allowed":true,"tier":"",)"
       R"("required_plan":null}},"options":{"split":"full","networks":[],"bypass_local":false,)"
       R"("local_networks":[],"transport":"auto","keep_dns":false,"allow_ipv6":false,"adblock":false,)"
       R"("port_forward":false},"kill_switch":true,"exempt":false})"},
      {"account connect with options and a loaded node",
       Request{records::Connect{records::Target{records::Target::Account{{}, "", "", loaded}}, options, false, true}},
       R"({"type":"connect","target":{"kind":"account","control":[],"identity":"","session":"",)"
       R"("node":{"id":"n1","name":"Tokyo","region":"jp","host":"node.example","port":65535,"pin":"pin",)"
       R"("sni":"sni.example","udp":true,"tcp":false,"load":{"sessions":18446744073709551615,"devices":2,)"
       R"("cpu":null,"score":7,"rx_bps":null,"tx_bps":null},"allowed":true,"tier":"gold","required_plan":"pro"}},)"
       R"("options":{"split":"include","networks":["fd00::/8","10.1.2.3/8"],"bypass_local":true,)"
       R"("local_networks":[],"transport":"udp","keep_dns":false,"allow_ipv6":false,"adblock":true,)"
       R"("port_forward":false},"kill_switch":false,"exempt":true})"},
      {"link target",
       Request{records::Connect{records::Target{records::Target::Link{"qel://link", "ID"}}, records::Options{}, false,
                                false}},
       R"({"type":"connect","target":{"kind":"link","link":"qel://link","identity":"ID"},"options":{"split":"full",)"
       R"("networks":[],"bypass_local":false,"local_networks":[],"transport":"auto","keep_dns":false,)"
       R"("allow_ipv6":false,"adblock":false,"port_forward":false},"kill_switch":false,"exempt":false})"},
      {"hold without cause", Request{Request::Hold{}}, R"({"type":"hold","cause":null})"},
      {"hold with a refusal", Request{Request::Hold{refused}},
       R"({"type":"hold","cause":{"chain":["connecting","the plan has ended"],"root":{"kind":"refused",)"
       R"("status":402,"code":"plan","message":"no plan","retry_after":null},"setup":null}})"},
      {"hold with a step", Request{Request::Hold{stepped}},
       R"({"type":"hold","cause":{"chain":[],"root":{"kind":"service","code":"busy"},"setup":"pin_route"}})"},
      {"disconnect without run", Request{Request::Disconnect{std::nullopt, true}},
       R"({"type":"disconnect","run":null,"release_kill_switch":true})"},
      {"disconnect a run", Request{Request::Disconnect{18446744073709551615ull, false}},
       R"({"type":"disconnect","run":18446744073709551615,"release_kill_switch":false})"},
      {"steer", Request{Request::Steer{3, records::SteerAction::ReleaseDns}},
       R"({"type":"steer","run":3,"action":"release_dns"})"},
      {"session with escapes", Request{Request::Session{"q\"\\\t\n\x01\x7f/中"}},
       "{\"type\":\"session\",\"token\":\"q\\\"\\\\\\t\\n\\u0001\x7f/中\"}"},
      {"release", Request{Request::ReleaseKillSwitch{}}, R"({"type":"release_kill_switch"})"},
      {"logs", Request{Request::Logs{}}, R"({"type":"logs"})"},
      {"status", Request{Request::Status{}}, R"({"type":"status"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.request.serialize(), c.text);
    auto back = Request::deserialize(c.text);
    // Asserted because the next line dereferences the result. A failure here ends the whole test,
    // so the cases after it are not run.
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(*back == c.request);
  }
}

// Settings left untouched must arrive as full split with no networks, bypass_local off and adblock
// off; the flags set here must arrive as set.
TEST(ConnectionOptions, SettingsBecomeAnIndependentCopy) {
  auto net = [](const char* t) { return *IpNetwork::parse(t); };
  ConnectionSettings s;
  s.local_networks = {net("192.168.0.0/16")};
  s.keep_dns = true;
  s.allow_ipv6 = true;
  s.port_forward = true;
  s.transport = records::Transport::Tcp;

  auto full = options_from_settings(s);
  EXPECT_EQ(full.split, records::SplitMode::Full);
  EXPECT_TRUE(full.networks.empty());
  EXPECT_EQ(full.local_networks, s.local_networks);  // kept although bypass_local is off
  EXPECT_FALSE(full.bypass_local);
  EXPECT_TRUE(full.keep_dns && full.allow_ipv6 && full.port_forward && !full.adblock);
  EXPECT_EQ(full.transport, records::Transport::Tcp);

  s.split = SplitExclude{{net("10.0.0.0/8")}};
  auto exclude = options_from_settings(s);
  std::get<SplitExclude>(s.split).networks.clear();
  s.local_networks.clear();
  EXPECT_EQ(exclude.split, records::SplitMode::Exclude);
  EXPECT_EQ(exclude.networks, std::vector<IpNetwork>{net("10.0.0.0/8")});
  EXPECT_EQ(exclude.local_networks.size(), 1u);

  // An include list without networks stays Include with an empty list; it does not fall back to
  // Full.
  s.split = SplitInclude{};
  auto include = options_from_settings(s);
  EXPECT_EQ(include.split, records::SplitMode::Include);
  EXPECT_TRUE(include.networks.empty());
}

TEST(NetworkList, LinesBecomeNetworksOrInvalidLines) {
  // Dereferences the parse result unchecked, so give it only texts that parse.
  auto net = [](const char* t) { return *IpNetwork::parse(t); };
  struct Case {
    std::string text;
    std::vector<IpNetwork> networks;
    std::vector<std::string> invalid;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"10.1.2.3/8", {net("10.0.0.0/8")}, {}},
      {"  10.0.0.0/8 \r\nfd00::1/8\n\n\t\n", {net("10.0.0.0/8"), net("fd00::/8")}, {}},
      {"10.0.0.0\n10.0.0.0/33\nfd00::/129\n abc \n1.2.3/8", {}, {"10.0.0.0", "10.0.0.0/33", "fd00::/129", "abc", "1.2.3/8"}},
      {"1.2.3.4/0\n10.0.0.0/8\n10.0.0.0/8", {net("0.0.0.0/0"), net("10.0.0.0/8"), net("10.0.0.0/8")}, {}},
      {"\u3000192.168.1.0/24\u3000", {net("192.168.1.0/24")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_network_list(c.text);
    // Both lists are compared in every case, so a line that is silently lost, or that lands in the
    // wrong list, fails.
    EXPECT_EQ(got.networks, c.networks);
    EXPECT_EQ(got.invalid, c.invalid);
  }
}

}  // namespace
}  // namespace qel::gui
