// The window's reader of the service's messages: tables of body text
// against the message it gives or the words of its refusal.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fault_text.hpp"
#include "qel-client/records/message.hpp"

namespace qel::gui {
namespace {

using client::Message;
using testing::without_position;

struct Case {
  std::string body;
  std::variant<Message, std::string> expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Message::deserialize(c.body);
    if (const auto* want = std::get_if<Message>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_TRUE(*got == *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(without_position(got.error().display()), std::get<std::string>(c.expected));
    }
  }
}

const char* kTags =
    "one of `hello`, `done`, `started`, `refused`, `logs`, `status`, `snapshot`, `phase`, `ended`, `traffic`, "
    "`session`, `log`";

TEST(MessageReader, TagAndShape) {
  run_cases({
      {R"({"type":"done","extra":[1,{"a":null}]})", Message{Message::Done{}}},
      {R"(  {"run":7,"type":"started"}  )", Message{Message::Started{7}}},
      {R"({"type":"started"})", "missing field `run`"},
      {R"({"type":"started","run":1,"run":2})", "duplicate field `run`"},
      {R"({"type":"done","type":"done"})", "duplicate field `type`"},
      {R"({"run":1})", "missing field `type`"},
      {R"({"type":"bye"})", std::string("unknown variant `bye`, expected ") + kTags},
      {R"({"type":"Done"})", std::string("unknown variant `Done`, expected ") + kTags},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"("done")", "invalid type: string \"done\", expected internally tagged enum Message"},
      {R"(null)", "invalid type: null, expected internally tagged enum Message"},
      {R"({"type":"done"} x)", "trailing characters"},
      {R"({"type":"log","line":"a\nb"})", Message{Message::Log{"a\nb"}}},
      {R"({"type":"log"})", "missing field `line`"},
      {R"({"type":"logs","lines":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"session","token":5})", "invalid type: integer, expected a string"},  // a token is never echoed
  });
}

TEST(MessageReader, Numbers) {
  run_cases({
      {R"({"type":"started","run":18446744073709551615})", Message{Message::Started{18446744073709551615ull}}},
      {R"({"type":"started","run":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"type":"started","run":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"started","run":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"started","run":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"traffic","tx":1,"rx":2,"forwarded_port":4294967296,"routes":3})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"traffic","tx":1,"rx":2,"forwarded_port":4294967295,"routes":3})",
       Message{Message::Traffic{client::Traffic{1, 2, 4294967295u, 3}}}},
      {R"({"type":"started","run":true})", "invalid type: boolean `true`, expected u64"},
  });
}

client::RunInfo run(std::uint64_t id) {
  client::RunInfo r;
  r.id = id;
  return r;
}

TEST(MessageReader, StatusRunsAndHolds) {
  client::Status empty{"0.1.84", {}, true, false};
  client::RunInfo held = run(2);
  held.kind = client::RunKind::Hold;
  held.hold = client::HoldCause{client::HoldCause::Restored{}};
  client::RunInfo failed = run(3);
  failed.hold = client::HoldCause{client::HoldCause::Failed{}};
  client::RunInfo connected = run(4);
  connected.phase.state = client::PhaseState::Connected;
  connected.phase.transport = client::TransportKind::TlsTcp;

  const std::string phase = R"("phase":{"state":"idle"})";
  const std::string status_head = R"({"type":"status","version":"0.1.84","kill_switch_supported":true,)"
                                  R"("kill_switch_engaged":false,"runs":[)";
  run_cases({
      {status_head + "]}", Message{Message::Status{empty}}},
      {R"({"type":"hello","protocol":1,"version":"v","status":"x"})",
       "invalid type: string \"x\", expected struct Status"},
      {R"({"type":"snapshot","version":"v","runs":[],"kill_switch_supported":true})",
       "missing field `kill_switch_engaged`"},
      // node_id and ending take their defaults; hold absent or null is none.
      {status_head + R"({"id":1,"kind":"tunnel",)" + phase + R"(,"hold":null}]})",
       Message{Message::Status{client::Status{"0.1.84", {run(1)}, true, false}}}},
      {status_head + R"({"id":1,"kind":"tunnel",)" + phase + R"(,"node_id":null}]})",
       "invalid type: null, expected a string"},
      {status_head + R"({"id":1,"kind":"tunnel",)" + phase + R"(,"ending":null}]})",
       "invalid type: null, expected a boolean"},
      {status_head + R"({"id":2,"kind":{"hold":null},)" + phase + R"(,"hold":{"kind":"restored","x":1}}]})",
       Message{Message::Status{client::Status{"0.1.84", {held}, true, false}}}},
      {status_head + R"({"id":3,"kind":"tunnel",)" + phase + R"(,"hold":{"error":null,"kind":0}}]})",
       Message{Message::Status{client::Status{"0.1.84", {failed}, true, false}}}},
      {status_head + R"({"id":3,"kind":"tunnel",)" + phase + R"(,"hold":{"kind":2}}]})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {status_head + R"({"id":3,"kind":"tunnel",)" + phase + R"(,"hold":{"kind":"lost"}}]})",
       "unknown variant `lost`, expected `failed` or `restored`"},
      {status_head + R"({"id":3,"kind":"tunnel",)" + phase + R"(,"hold":{}}]})", "missing field `kind`"},
      {status_head + R"({"id":3,"kind":"tunnel",)" + phase + R"(,"hold":"restored"}]})",
       "invalid type: string \"restored\", expected internally tagged enum HoldCause"},
      {status_head + R"({"id":4,"kind":"tunnel","phase":{"state":{"connected":{}},"transport":"tls_tcp"}}]})",
       Message{Message::Status{client::Status{"0.1.84", {connected}, true, false}}}},
      {status_head + R"({"id":4,"kind":"boat",)" + phase + "}]}", "unknown variant `boat`, expected `tunnel` or `hold`"},
      {status_head + R"({"id":4,"kind":"tunnel","phase":{"state":"gone"}}]})",
       "unknown variant `gone`, expected one of `idle`, `enrolling`, `connecting`, `connected`, `reconnecting`"},
      {status_head + R"({"id":4,"kind":{},)" + phase + "}]}",
       "invalid value: map, expected map with a single key"},
      {status_head + R"({"id":4,"kind":{"hold":1},)" + phase + "}]}", "invalid type: integer `1`, expected unit"},
      {status_head + R"({"id":4,"kind":7,)" + phase + "}]}", "invalid type: integer `7`, expected string or map"},
  });
}

// Records inside a message may come as arrays of their values.
TEST(MessageReader, ArrayForms) {
  run_cases({
      {R"({"type":"phase","run":1,"phase":["connecting"]})",
       Message{Message::Phase{1, client::WirePhase{client::PhaseState::Connecting, {}, {}, {}}}}},
      {R"({"type":"phase","run":1,"phase":[]})", "invalid length 0, expected struct WirePhase with 4 elements"},
      {R"({"type":"phase","run":1,"phase":["idle",null,null,null,null]})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"hello","protocol":1,"version":"v","status":["v",[[3,"hold"]]]})",
       "invalid length 3, expected struct RunInfo with 6 elements"},
      {R"({"type":"hello","protocol":1,"version":"v","status":["v",[],true]})",
       "invalid length 3, expected struct Status with 4 elements"},
  });
}

// Nesting counts the message object as the first level.
TEST(MessageReader, NestingLimit) {
  auto nested = [](int levels) {
    std::string inner;
    for (int i = 1; i < levels; ++i) inner += "[";
    for (int i = 1; i < levels; ++i) inner += "]";
    return R"({"type":"done","x":)" + inner + "}";
  };
  EXPECT_TRUE(Message::deserialize(nested(127)).has_value());
  auto refused = Message::deserialize(nested(128));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(without_position(refused.error().display()), "recursion limit exceeded");
}

TEST(MessageReader, FaultsNameTheirPlace) {
  auto got = Message::deserialize("{\n\"type\":\"bye\"}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), std::string("unknown variant `bye`, expected ") + kTags + " at line 2 column 12");
}

// What the service writes is what the window reads.
TEST(MessageReader, ReadsWhatTheServiceWrites) {
  client::RunInfo r = run(5);
  r.node_id = "n";
  r.phase = client::WirePhase{client::PhaseState::Reconnecting, std::nullopt, "lost", client::DisconnectReason::KillSwitch};
  r.hold = client::HoldCause{client::HoldCause::Failed{client::WireError{{"a"}, {}, client::SetupStep::Adapter}}};
  r.ending = true;
  client::Status st{"0.1.84", {r}, true, true};
  const std::vector<Message> all = {
      Message{Message::Hello{1, "0.1.84", st}},
      Message{Message::Refused{client::WireError{{"x"}, client::ErrorRoot{client::ErrorRoot::Rejected{"no"}}, {}}}},
      Message{Message::Logs{{"a", "b"}}},
      Message{Message::Snapshot{st}},
      Message{Message::Ended{5, client::WireError{}}},
      Message{Message::Session{"tok"}},
  };
  for (const auto& m : all) {
    auto back = Message::deserialize(m.serialize());
    ASSERT_TRUE(back.has_value()) << m.serialize() << ": " << back.error().display();
    EXPECT_TRUE(*back == m) << m.serialize();
  }
}

}  // namespace
}  // namespace qel::gui
