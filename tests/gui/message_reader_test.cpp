// The window's reader of the service's messages: tables of body text
// against the message it gives or the words of its refusal.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "fault_text.hpp"
#include "qel-records/message.hpp"

namespace qel::gui {
namespace {

using records::Message;
using testing::without_position;

// The variant picks the outcome a row wants: a Message means the body must be read and compare
// equal to it, a string means the body must be refused with those words.
struct Case {
  std::string body;
  std::variant<Message, std::string> expected;
};

// Refusals are compared without their position, so rows carry no line or column; tests that check
// the place compare the full text themselves. ASSERT returns from this helper only: the first
// fatal failure skips the table's remaining rows, but not what the calling test does next.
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

// The tags in the order a refusal lists them, so adding a message type changes this text. Rows
// wrap the other half in std::string because two char pointers cannot be added.
const char* kTags =
    "one of `hello`, `done`, `started`, `refused`, `logs`, `status`, `snapshot`, `phase`, `ended`, `traffic`, "
    "`session`, `log`";

TEST(MessageReader, TagAndShape) {
  // The tag may stand anywhere in the object, unknown fields are skipped whatever they hold, and
  // space around the body is allowed. Tags match by exact case, so Done is unknown. A repeated
  // field is refused even when both values agree, as in type given twice; the last one does not
  // win. A wrong type value is quoted in the refusal, as `5` is here, but a wrong token is named
  // by its kind alone.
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
  // 18446744073709551615 is the largest u64 and reads exactly. One more no longer fits an integer,
  // turns into a floating point and is refused for its type, while -1 stays an integer and is
  // refused for its value. The way a number is written decides, so 1e3 is refused although it is
  // whole. forwarded_port is a u32: 4294967295 fits and 4294967296 does not.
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
       Message{Message::Traffic{records::Traffic{1, 2, 4294967295u, 3}}}},
      {R"({"type":"started","run":true})", "invalid type: boolean `true`, expected u64"},
  });
}

// Everything but the id keeps its default, and rows compare this record with what the reader makes
// of a body, so the defaults are part of what is checked: tunnel kind, idle phase, no hold and an
// empty node_id.
records::RunInfo run(std::uint64_t id) {
  records::RunInfo r;
  r.id = id;
  return r;
}

TEST(MessageReader, StatusRunsAndHolds) {
  records::Status empty{"0.1.84", {}, true, false};
  records::RunInfo held = run(2);
  held.kind = records::RunKind::Hold;
  held.hold = records::HoldCause{records::HoldCause::Restored{}};
  // The kind stays tunnel: a hold cause does not need a run of kind Hold. The Failed cause has no
  // error, which is what a null error reads as.
  records::RunInfo failed = run(3);
  failed.hold = records::HoldCause{records::HoldCause::Failed{}};
  records::RunInfo connected = run(4);
  connected.phase.state = records::PhaseState::Connected;
  connected.phase.transport = records::TransportKind::TlsTcp;
  // Quic is what a transport name the reader does not know turns into, so this is the record
  // expected for warp_drive.
  records::RunInfo connected_quic = run(4);
  connected_quic.phase.state = records::PhaseState::Connected;
  connected_quic.phase.transport = records::TransportKind::Quic;

  const std::string phase = R"("phase":{"state":"idle"})";
  // The text stops inside the runs array, so each row that uses it adds its runs, or none, and
  // closes the array and the object itself.
  const std::string status_head = R"({"type":"status","version":"0.1.84","kill_switch_supported":true,)"
                                  R"("kill_switch_engaged":false,"runs":[)";
  // Absent and null differ: node_id and ending may be left out but not null, while hold may be
  // either. A run kind or phase state is a name, or a map with that name as its single key, so
  // {"hold":null} reads as hold, while {} and a content of 1 are refused. A hold's kind may also
  // be an index, 0 for failed and 1 for restored; 2 is past the end. Unknown names are accepted
  // for transport and reason, but an unknown state, run kind or hold kind is refused.
  run_cases({
      {status_head + "]}", Message{Message::Status{empty}}},
      {R"({"type":"hello","protocol":1,"version":"v","status":"x"})",
       "invalid type: string \"x\", expected struct Status"},
      {R"({"type":"snapshot","version":"v","runs":[],"kill_switch_supported":true})",
       "missing field `kill_switch_engaged`"},
      // node_id and ending take their defaults; hold absent or null is none.
      {status_head + R"({"id":1,"kind":"tunnel",)" + phase + R"(,"hold":null}]})",
       Message{Message::Status{records::Status{"0.1.84", {run(1)}, true, false}}}},
      {status_head + R"({"id":1,"kind":"tunnel",)" + phase + R"(,"node_id":null}]})",
       "invalid type: null, expected a string"},
      {status_head + R"({"id":1,"kind":"tunnel",)" + phase + R"(,"ending":null}]})",
       "invalid type: null, expected a boolean"},
      {status_head + R"({"id":2,"kind":{"hold":null},)" + phase + R"(,"hold":{"kind":"restored","x":1}}]})",
       Message{Message::Status{records::Status{"0.1.84", {held}, true, false}}}},
      {status_head + R"({"id":3,"kind":"tunnel",)" + phase + R"(,"hold":{"error":null,"kind":0}}]})",
       Message{Message::Status{records::Status{"0.1.84", {failed}, true, false}}}},
      {status_head + R"({"id":3,"kind":"tunnel",)" + phase + R"(,"hold":{"kind":2}}]})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {status_head + R"({"id":3,"kind":"tunnel",)" + phase + R"(,"hold":{"kind":"lost"}}]})",
       "unknown variant `lost`, expected `failed` or `restored`"},
      {status_head + R"({"id":3,"kind":"tunnel",)" + phase + R"(,"hold":{}}]})", "missing field `kind`"},
      {status_head + R"({"id":3,"kind":"tunnel",)" + phase + R"(,"hold":"restored"}]})",
       "invalid type: string \"restored\", expected internally tagged enum HoldCause"},
      {status_head + R"({"id":4,"kind":"tunnel","phase":{"state":{"connected":{}},"transport":"tls_tcp"}}]})",
       Message{Message::Status{records::Status{"0.1.84", {connected}, true, false}}}},
      // Names a newer service may add read as the general ones (in a snapshot as in a phase).
      {status_head + R"({"id":4,"kind":"tunnel","phase":{"state":"connected","transport":"warp_drive"}}]})",
       Message{Message::Status{records::Status{"0.1.84", {connected_quic}, true, false}}}},
      {R"({"type":"phase","run":4,"phase":{"state":"reconnecting","text":"t","reason":"solar_flare"}})",
       Message{Message::Phase{4, records::WirePhase{records::PhaseState::Reconnecting, std::nullopt, "t",
                                                    records::DisconnectReason::Other}}}},
      // Only names: another kind of value is still no transport or reason.
      {R"({"type":"phase","run":4,"phase":{"state":"connected","transport":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"phase","run":4,"phase":{"state":"reconnecting","reason":{"other":null}}})",
       "invalid type: map, expected a string"},
      {status_head + R"({"id":4,"kind":"boat",)" + phase + "}]}",
       "unknown variant `boat`, expected `tunnel` or `hold`"},
      {status_head + R"({"id":4,"kind":"tunnel","phase":{"state":"gone"}}]})",
       "unknown variant `gone`, expected one of `idle`, `enrolling`, `connecting`, `connected`, `reconnecting`"},
      {status_head + R"({"id":4,"kind":{},)" + phase + "}]}", "invalid value: map, expected map with a single key"},
      {status_head + R"({"id":4,"kind":{"hold":1},)" + phase + "}]}", "invalid type: integer `1`, expected unit"},
      {status_head + R"({"id":4,"kind":7,)" + phase + "}]}", "invalid type: integer `7`, expected string or map"},
  });
}

// Records inside a message may come as arrays of their values.
TEST(MessageReader, ArrayForms) {
  // Values at the end may be left out when they have a default, so ["connecting"] is a whole phase
  // but [] lacks its state. The length in a refusal is the position of the first value that cannot
  // be defaulted: [3,"hold"] holds two values, node_id at position 2 takes its default, and phase
  // at position 3 is missing, hence length 3. Surplus values get other words, with the count of
  // the values given.
  run_cases({
      {R"({"type":"phase","run":1,"phase":["connecting"]})",
       Message{Message::Phase{1, records::WirePhase{records::PhaseState::Connecting, {}, {}, {}}}}},
      {R"({"type":"phase","run":1,"phase":[]})", "invalid length 0, expected struct WirePhase with 4 elements"},
      {R"({"type":"phase","run":1,"phase":["idle",null,null,null,null]})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"hello","protocol":1,"version":"v","status":["v",[[3,"hold"]]]})",
       "invalid length 3, expected struct RunInfo with 6 elements"},
      {R"({"type":"hello","protocol":1,"version":"v","status":["v",[],true]})",
       "invalid length 3, expected struct Status with 4 elements"},
  });
}

records::Status status_with(std::vector<records::RunInfo> runs) {
  return records::Status{"v", std::move(runs), true, false};
}

// A whole message as an array: the tag, then the variant's values in
// declared order.
TEST(MessageReader, WholeMessageArrayForm) {
  records::WireError other{{"a"}, records::ErrorRoot{records::ErrorRoot::Other{}}, std::nullopt};
  // Status, snapshot and traffic spread their record's values straight after the tag, while hello,
  // refused and phase hold theirs as one nested value. Counts leave the tag out, so ["started"]
  // has length 0 and ["started",1,2] length 2. The error of ended is optional: absent and null
  // both read as none. The order of checks shows in broken bodies: an unknown tag is refused even
  // when the array is cut off after it, and a missing value is reported before the stray x behind
  // the message.
  run_cases({
      {R"(["done"])", Message{Message::Done{}}},
      {R"( [ "started" , 7 ] )", Message{Message::Started{7}}},
      {R"(["hello",1,"v",["v",[],true,false]])", Message{Message::Hello{1, "v", status_with({})}}},
      {R"(["hello",1,"v",{"version":"v","runs":[],"kill_switch_supported":true,"kill_switch_engaged":false}])",
       Message{Message::Hello{1, "v", status_with({})}}},
      {R"(["refused",[["a"],{"kind":"other"}]])", Message{Message::Refused{other}}},
      {R"(["logs",["a","b"]])", Message{Message::Logs{{"a", "b"}}}},
      {R"(["status","v",[],true,false])", Message{Message::Status{status_with({})}}},
      {R"(["snapshot","v",[],true,false])", Message{Message::Snapshot{status_with({})}}},
      {R"(["phase",3,["connected","quic"]])",
       Message{Message::Phase{
           3, records::WirePhase{records::PhaseState::Connected, records::TransportKind::Quic, {}, {}}}}},
      {R"(["ended",5])", Message{Message::Ended{5, std::nullopt}}},
      {R"(["ended",5,null])", Message{Message::Ended{5, std::nullopt}}},
      {R"(["ended",5,{"chain":["a"],"root":{"kind":"other"}}])", Message{Message::Ended{5, other}}},
      {R"(["traffic",1,2,3,4])", Message{Message::Traffic{records::Traffic{1, 2, 3, 4}}}},
      {R"(["session","tok"])", Message{Message::Session{"tok"}}},
      {R"(["log","line"])", Message{Message::Log{"line"}}},
      // The tag.
      {"[]", "missing field `type`"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier"},
      {R"([["done"]])", "invalid type: sequence, expected variant identifier"},
      {R"(["bye"])", std::string("unknown variant `bye`, expected ") + kTags},
      {R"(["bye",)", std::string("unknown variant `bye`, expected ") + kTags},  // judged before the rest
      // Too short: the first missing position after the tag.
      {R"(["hello",1])", "invalid length 1, expected struct variant Message::Hello with 3 elements"},
      {R"(["started"])", "invalid length 0, expected struct variant Message::Started with 1 element"},
      {R"(["refused"])", "invalid length 0, expected struct variant Message::Refused with 1 element"},
      {R"(["logs"])", "invalid length 0, expected struct variant Message::Logs with 1 element"},
      {R"(["phase",1])", "invalid length 1, expected struct variant Message::Phase with 2 elements"},
      {R"(["ended"])", "invalid length 0, expected struct variant Message::Ended with 2 elements"},
      {R"(["session"])", "invalid length 0, expected struct variant Message::Session with 1 element"},
      {R"(["log"])", "invalid length 0, expected struct variant Message::Log with 1 element"},
      {R"(["status","v",[],true])", "invalid length 3, expected struct Status with 4 elements"},
      {R"(["snapshot"])", "invalid length 0, expected struct Status with 4 elements"},
      {R"(["traffic",1,2,3])", "invalid length 3, expected struct Traffic with 4 elements"},
      // Too long: the number of values after the tag.
      {R"(["done",null])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["started",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["ended",1,null,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["traffic",1,2,3,4,5])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["hello",1,"v",["v",[],true,false],1])", "invalid length 4, expected 3 elements in sequence"},
      // Values keep their own rules; a token is never echoed.
      {R"(["started","7"])", "invalid type: string \"7\", expected u64"},
      {R"(["session",5])", "invalid type: integer, expected a string"},
      {R"(["traffic",1,2,4294967296,4])", "invalid value: integer `4294967296`, expected u32"},
      // Faults inside are met before what follows the message.
      {R"(["done"] x)", "trailing characters"},
      {R"(["started"] x)", "invalid length 0, expected struct variant Message::Started with 1 element"},
      {R"({"type":"started"} x)", "missing field `run`"},
      {R"(["started",1)", "EOF while parsing a list"},
  });
}

// A hold cause as an array: the kind (by name or position), then the error.
TEST(MessageReader, HoldCauseArrayForm) {
  records::RunInfo restored = run(1);
  restored.hold = records::HoldCause{records::HoldCause::Restored{}};
  records::RunInfo failed = run(1);
  failed.hold = records::HoldCause{records::HoldCause::Failed{}};
  // The empty braces give the default root, which compares equal to the one read from
  // {"kind":"other"}.
  records::RunInfo failed_with = run(1);
  failed_with.hold = records::HoldCause{records::HoldCause::Failed{records::WireError{{"a"}, {}, std::nullopt}}};
  // Places the text as the fifth value of the run, after id, kind, node_id and phase; ending, the
  // sixth, is left to its default.
  auto with_hold = [](const std::string& hold) {
    return R"(["status","v",[[1,"tunnel","",["idle"],)" + hold + "]],true,false]";
  };
  auto status = [](records::RunInfo r) { return Message{Message::Status{status_with({std::move(r)})}}; };
  // Kinds count from 0, so [1] is restored and [0,...] is failed with an error. Lengths leave the
  // kind out: ["restored",null] has length 1 where none is allowed, and ["failed",null,1] has 2
  // where one is. An empty array is reported as a missing kind and not as a length, since the kind
  // is the tag.
  run_cases({
      {with_hold(R"(["restored"])"), status(restored)},
      {with_hold("[1]"), status(restored)},
      {with_hold(R"(["failed"])"), status(failed)},
      {with_hold(R"(["failed",null])"), status(failed)},
      {with_hold(R"([0,[["a"],{"kind":"other"}]])"), status(failed_with)},
      {with_hold("[]"), "missing field `kind`"},
      {with_hold("[2]"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {with_hold(R"(["lost"])"), "unknown variant `lost`, expected `failed` or `restored`"},
      {with_hold(R"(["restored",null])"), "invalid length 1, expected 0 elements in sequence"},
      {with_hold(R"(["failed",null,1])"), "invalid length 2, expected 1 element in sequence"},
      {with_hold("true"), "invalid type: boolean `true`, expected internally tagged enum HoldCause"},
  });
}

// A fault anywhere in a message names the line and column where the reader
// stood: past a scalar, on the bracket of a container, past the closing
// bracket for a missing field, at the first surplus value.
TEST(MessageReader, FaultsInFieldsNameTheirPlace) {
  const std::string services = "one of `unavailable`, `mismatch`, `lost`, `busy`, `invalid`, `denied`";
  struct Placed {
    std::string body;
    std::string display;
  };
  // Lines and columns count from 1, and the column is that of the last character read. In
  // {"type":"started","run":"x"} the value takes columns 25 to 27, so 27 is reported. The repeated
  // run is caught at the end of its second key, column 14, though the type comes only later. A
  // container of the wrong type is reported at its opening bracket, column 24 for lines. In the
  // bodies of several lines the column starts again after each newline.
  const std::vector<Placed> cases = {
      {R"({"type":"started","run":"x"})", "invalid type: string \"x\", expected u64 at line 1 column 27"},
      {R"({"type":"started"})", "missing field `run` at line 1 column 18"},
      {R"({"run":1,"run":2,"type":"started"})", "duplicate field `run` at line 1 column 14"},
      {R"({"type":"logs","lines":{}})", "invalid type: map, expected a sequence at line 1 column 24"},
      {R"(["started","x"])", "invalid type: string \"x\", expected u64 at line 1 column 14"},
      {R"(["started"])", "invalid length 0, expected struct variant Message::Started with 1 element at line 1 column 11"},
      {R"(["started", 1,  [2]])", "invalid length 2, expected 1 element in sequence at line 1 column 17"},
      {R"(["done", 1])", "invalid length 1, expected 0 elements in sequence at line 1 column 10"},
      // Object form, the state of a run's phase inside the hello's status.
      {"{\"type\":\"hello\",\"protocol\":1,\"version\":\"v\",\n"
       " \"status\":{\"version\":\"v\",\"kill_switch_supported\":true,\"kill_switch_engaged\":false,\n"
       "  \"runs\":[{\"id\":1,\"kind\":\"tunnel\",\"phase\":{\"state\":\"gone\"}}]}}",
       "unknown variant `gone`, expected one of `idle`, `enrolling`, `connecting`, `connected`, `reconnecting` "
       "at line 3 column 57"},
      // The same depth, a record left short: past its closing brace.
      {"{\"type\":\"hello\",\"protocol\":1,\"version\":\"v\",\n"
       " \"status\":{\"version\":\"v\",\"kill_switch_supported\":true,\"kill_switch_engaged\":false,\n"
       "  \"runs\":[{\"id\":1,\"phase\":{\"state\":\"idle\"}}]}}",
       "missing field `kind` at line 3 column 43"},
      // Array form, the service code of a failed hold's error root.
      {"[\"status\", \"v\",\n"
       " [[1, \"hold\", \"\", [\"idle\"],\n"
       "   [\"failed\", [[\"a\"], {\"kind\": \"service\", \"code\": \"gone\"}]]]],\n"
       " true, false]",
       "unknown variant `gone`, expected " + services + " at line 3 column 56"},
      // Array form, a run's phase given as a map of the wrong shape.
      {"[\"snapshot\", \"v\",\n"
       " [[1, \"tunnel\", \"\", {\"state\": {}}]], true, false]",
       "invalid value: map, expected map with a single key at line 2 column 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Message::deserialize(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.display);
  }
}

// The array form of every record that has one, built from the text the
// service writes; the error root stays an object.
nlohmann::ordered_json as_arrays(const nlohmann::ordered_json& j, bool keep_object = false) {
  // Elements of an array are converted with keep_object back at false, so an object keeps its keys
  // only when it stands directly under the key root.
  if (j.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : j) out.push_back(as_arrays(e));
    return out;
  }
  if (!j.is_object()) return j;
  // Array positions carry the meaning here, and ordered_json keeps keys in the order they were
  // written, where plain json would sort them. {"type":"started","run":7} becomes ["started",7].
  // Both kinds start as explicit empty containers, so an empty object becomes [] and not null.
  nlohmann::ordered_json out = keep_object ? nlohmann::ordered_json::object() : nlohmann::ordered_json::array();
  for (const auto& [key, value] : j.items()) {
    auto inner = as_arrays(value, key == "root");
    if (keep_object) out[key] = inner;
    else out.push_back(inner);
  }
  return out;
}

// Nesting counts the message object as the first level.
TEST(MessageReader, NestingLimit) {
  // The object is level 1 and each bracket adds one, so nested(127) writes 126 opening brackets.
  // The field x is unknown to done and is skipped, yet its depth still counts.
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
  // On the second line "type": takes columns 1 to 7 and "bye" columns 8 to 12, so the place is the
  // closing quote of the tag's value.
  auto got = Message::deserialize("{\n\"type\":\"bye\"}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), std::string("unknown variant `bye`, expected ") + kTags + " at line 2 column 12");
}

// What the service writes is what the window reads.
TEST(MessageReader, ReadsWhatTheServiceWrites) {
  // node_id, phase, hold and ending are moved off the defaults of run, so a field that either
  // direction drops makes the comparison fail instead of passing by default.
  records::RunInfo r = run(5);
  r.node_id = "n";
  r.phase = records::WirePhase{records::PhaseState::Reconnecting, std::nullopt, "lost",
                               records::DisconnectReason::KillSwitch};
  r.hold = records::HoldCause{records::HoldCause::Failed{records::WireError{{"a"}, {}, records::SetupStep::Adapter}}};
  r.ending = true;
  records::Status st{"0.1.84", {r}, true, true};
  // Each of the twelve tags has a row, ended with and without an error; a new message type needs
  // its own row to be covered. started and traffic carry the largest u64 and u32, and the log line
  // holds quotes that must be escaped.
  const std::vector<Message> all = {
      Message{Message::Hello{1, "0.1.84", st}},
      Message{Message::Refused{records::WireError{{"x"}, records::ErrorRoot{records::ErrorRoot::Rejected{"no"}}, {}}}},
      Message{Message::Logs{{"a", "b"}}},
      Message{Message::Snapshot{st}},
      Message{Message::Ended{5, records::WireError{}}},
      Message{Message::Ended{6, std::nullopt}},
      Message{Message::Session{"tok"}},
      Message{Message::Done{}},
      Message{Message::Started{18446744073709551615ull}},
      Message{Message::Status{st}},
      Message{Message::Phase{5, r.phase}},
      Message{Message::Traffic{records::Traffic{1, 2, 4294967295u, 3}}},
      Message{Message::Log{"a \"b\""}},
  };
  for (const auto& m : all) {
    auto back = Message::deserialize(m.serialize());
    ASSERT_TRUE(back.has_value()) << m.serialize() << ": " << back.error().display();
    EXPECT_TRUE(*back == m) << m.serialize();
    // The same values as arrays read to the same message.
    const std::string arrays = as_arrays(nlohmann::ordered_json::parse(m.serialize())).dump();
    // The array text comes from the same serialized message, so this works only while fields are
    // written in declared order and no value is left out ahead of a later one.
    auto from_arrays = Message::deserialize(arrays);
    ASSERT_TRUE(from_arrays.has_value()) << arrays << ": " << from_arrays.error().display();
    EXPECT_TRUE(*from_arrays == m) << arrays;
  }
}

}  // namespace
}  // namespace qel::gui
