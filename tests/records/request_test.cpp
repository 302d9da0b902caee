/*
 * Pins down the JSON form of Request in both directions. The reading table feeds raw text to
 * Request::deserialize and expects either a request or an exact refusal, and further tests cover
 * the nesting limit, values that must not be echoed in errors, and the nested readers when they
 * are handed an already parsed value. The writing test compares exact text and then reads it back.
 * The constants and small builders at the top come in pairs, one JSON and one C++ value, and each
 * pair has to be changed together.
 */
#include "qel-records/request.hpp"

#include <string>

#include <gtest/gtest.h>

#include "cases.hpp"

namespace qel::records {
namespace {

using testing::ReadCase;

// Spells out the node's keys in full and in the writer's order, because it serves both as input
// for the account cases and as part of the expected output.
const std::string kNode =
    R"({"id":"n1","name":"Tokyo 1","region":"jp","host":"n1.example","port":443,"pin":"AAAA","sni":"n1.example","udp":true,"tcp":false,"load":null,"allowed":true,"tier":"","required_plan":null})";

// The C++ twin of kNode. It sets just what differs from a default Node, so the comparison also
// relies on the defaults being tcp false, load and required_plan empty, allowed true and tier an
// empty text. A changed default in Node breaks the account cases even though nothing here mentions
// the field.
Node node_value() {
  Node n;
  n.id = "n1";
  n.name = "Tokyo 1";
  n.region = "jp";
  n.host = "n1.example";
  n.port = 443;
  n.pin = "AAAA";
  n.sni = "n1.example";
  n.udp = true;
  return n;
}

// Lets a row name a variant's struct directly; it converts to Body and is moved into the request.
Request req(Request::Body b) { return Request{std::move(b)}; }

// Matches kLink: the link and identity here must stay equal to those in that text. The default
// arguments mirror a connect message that carries only a target.
Request link_connect(Options options = {}, bool kill_switch = false, bool exempt = false) {
  return req(Connect{Target{Target::Link{"qel://x", "ID"}}, std::move(options), kill_switch, exempt});
}

// A bare member without outer braces, so a row can splice it in after other keys. The row supplies
// the comma before it and the closing brace after it.
const std::string kLink = R"("target":{"kind":"link","link":"qel://x","identity":"ID"})";
// The order is part of the expected wording, since the refusal lists the tags in this sequence.
const std::string kTags =
    "one of `hello`, `connect`, `hold`, `disconnect`, `steer`, `session`, `release_kill_switch`, `logs`, `status`";

// Where a fault is found decides whether it has a position. Broken syntax, a wrong, repeated or
// missing `type` and a body that is not an object are reported with line and column. Faults in a
// variant's own fields, the nested target and node included, come without one. A key that may be
// left out is not always one that may be null: `cause` and `run` accept null, while `options` and
// `kill_switch` refuse it.
TEST(Request, ReadsEveryVariantAndRefusesWithTheExactText) {
  // The tag is judged as soon as it is read: with type `nope` the refusal wins over the unfinished
  // text behind it, yet a broken `tru` ahead of the tag is reported first. Among the fields the
  // first bad value in arrival order wins, so version 5 is named before protocol -1. Integers must
  // fit their type: 4294967296 is one past the u32 range, and 18446744073709551616 is one past
  // u64, so it is described as a floating point number instead.
  std::vector<ReadCase<Request>> cases = {
      {"tag last", R"({"version":"1.2","type":"hello","protocol":1})", req(Request::Hello{1, "1.2"})},
      {"hello without version", R"({"type":"hello","protocol":1})", "missing field `version`"},
      {"hello without fields", R"({"type":"hello"})", "missing field `protocol`"},
      {"tag twice", R"({"type":"hello","type":"hello"})", "duplicate field `type` at line 1 column 22"},
      {"field twice", R"({"type":"hello","protocol":1,"protocol":1,"version":""})", "duplicate field `protocol`"},
      {"unknown key with nested value", R"({"type":"hello","x":[{"a":[1,{}]}],"protocol":1,"version":"v"})",
       req(Request::Hello{1, "v"})},
      {"capital tag", R"({"type":"Hello"})", "unknown variant `Hello`, expected " + kTags + " at line 1 column 15"},
      {"tag not a string", R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"no tag", R"({"protocol":1})", "missing field `type` at line 1 column 14"},
      {"protocol too large", R"({"type":"hello","protocol":4294967296,"version":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {"protocol negative", R"({"type":"hello","protocol":-1,"version":""})",
       "invalid value: integer `-1`, expected u32"},
      {"protocol fraction", R"({"type":"hello","protocol":1.0,"version":""})",
       "invalid type: floating point `1.0`, expected u32"},
      {"protocol as string", R"({"type":"hello","protocol":"1","version":""})",
       "invalid type: string \"1\", expected u32"},
      {"protocol null", R"({"type":"hello","protocol":null,"version":""})", "invalid type: null, expected u32"},
      {"first bad value in arrival order", R"({"type":"hello","version":5,"protocol":-1})",
       "invalid type: integer `5`, expected a string"},
      {"escaped text kept unescaped", R"({"type":"hello","protocol":0,"version":"a\"\u00e9\n"})",
       req(Request::Hello{0, "a\"\xC3\xA9\n"})},

      {"connect with only a target", R"({"type":"connect",)" + kLink + "}", link_connect()},
      {"connect flags", R"({"exempt":true,"type":"connect","kill_switch":true,)" + kLink + "}",
       link_connect({}, true, true)},
      {"connect options null", R"({"type":"connect","options":null,)" + kLink + "}",
       "invalid type: null, expected struct Options"},
      {"connect kill_switch null", R"({"type":"connect","kill_switch":null,)" + kLink + "}",
       "invalid type: null, expected a boolean"},
      {"connect without target", R"({"type":"connect"})", "missing field `target`"},
      {"target not an object", R"({"type":"connect","target":"qel://x"})",
       "invalid type: string \"qel://x\", expected internally tagged enum Target"},
      {"target without kind", R"({"type":"connect","target":{"link":"x","identity":"i"}})", "missing field `kind`"},
      {"kind twice", R"({"type":"connect","target":{"kind":"link","kind":"link"}})", "duplicate field `kind`"},
      {"kind not a string", R"({"type":"connect","target":{"kind":0}})",
       "invalid type: integer `0`, expected variant identifier"},
      {"unknown kind", R"({"type":"connect","target":{"kind":"Link"}})",
       "unknown variant `Link`, expected `account` or `link`"},
      {"link target with a node key", R"({"type":"connect","target":{"kind":"link","node":7,"link":"qel://x","identity":"ID"}})",
       link_connect()},
      {"account target",
       R"({"type":"connect","target":{"kind":"account","control":["https://a","https://b"],"identity":"ID","session":"S","node":)" +
           kNode + "}}",
       req(Connect{Target{Target::Account{{"https://a", "https://b"}, "ID", "S", node_value()}}, {}, false, false})},
      {"account target with empty control",
       R"({"type":"connect","target":{"kind":"account","control":[],"identity":"ID","session":"S","node":)" + kNode + "}}",
       req(Connect{Target{Target::Account{{}, "ID", "S", node_value()}}, {}, false, false})},
      {"control as a string",
       R"({"type":"connect","target":{"kind":"account","control":"https://a","identity":"I","session":"S","node":{}}})",
       "invalid type: string \"https://a\", expected a sequence"},
      {"account target without session",
       R"({"type":"connect","target":{"kind":"account","control":[],"identity":"I","node":)" + kNode + "}}",
       "missing field `session`"},
      {"node fault inside a target",
       R"({"type":"connect","target":{"kind":"account","control":[],"identity":"I","session":"S","node":{"port":1}}})",
       "missing field `id`"},

      {"hold without cause", R"({"type":"hold"})", req(Request::Hold{})},
      {"hold with null cause", R"({"type":"hold","cause":null})", req(Request::Hold{})},
      {"hold with cause", R"({"type":"hold","cause":{"root":{"kind":"other"},"chain":["a","b"]}})",
       req(Request::Hold{WireError{{"a", "b"}, ErrorRoot{ErrorRoot::Other{}}, std::nullopt}})},
      {"hold with bad cause", R"({"type":"hold","cause":{"chain":[]}})", "missing field `root`"},

      {"disconnect alone", R"({"type":"disconnect"})", req(Request::Disconnect{})},
      {"disconnect all and release", R"({"type":"disconnect","run":null,"release_kill_switch":true})",
       req(Request::Disconnect{std::nullopt, true})},
      {"disconnect largest run", R"({"type":"disconnect","run":18446744073709551615})",
       req(Request::Disconnect{18446744073709551615ull, false})},
      {"disconnect run beyond 64 bits", R"({"type":"disconnect","run":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"disconnect release null", R"({"type":"disconnect","release_kill_switch":null})",
       "invalid type: null, expected a boolean"},

      {"steer", R"({"type":"steer","action":"route_sync","run":3})", req(Request::Steer{3, SteerAction::RouteSync})},
      {"steer action as one-key map", R"({"type":"steer","action":{"release_dns":null},"run":3})",
       req(Request::Steer{3, SteerAction::ReleaseDns})},
      {"steer without action", R"({"type":"steer","run":1})", "missing field `action`"},
      {"steer without run", R"({"type":"steer","action":"reconnect"})", "missing field `run`"},
      {"steer capital action", R"({"type":"steer","run":1,"action":"Reconnect"})",
       "unknown variant `Reconnect`, expected one of `other_transport`, `reconnect`, `route_sync`, `release_dns`"},
      {"steer action number", R"({"type":"steer","run":1,"action":1})",
       "invalid type: integer `1`, expected string or map"},

      {"session", R"({"type":"session","token":"T"})", req(Request::Session{"T"})},
      {"session without token", R"({"type":"session"})", "missing field `token`"},
      {"release", R"({"type":"release_kill_switch"})", req(Request::ReleaseKillSwitch{})},
      {"logs with extra keys", R"({"type":"logs","lines":[1,2],"x":null})", req(Request::Logs{})},
      {"status then white space", "{\"type\":\"status\"} \t\r\n ", req(Request::Status{})},

      {"second value", R"({"type":"status"} {})", "trailing characters at line 1 column 19"},
      {"a string body", R"("hello")", "invalid type: string \"hello\", expected internally tagged enum Request at line 1 column 7"},
      {"an array body", R"(["hello",1,""])", "invalid type: sequence, expected internally tagged enum Request at line 1 column 1"},
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"unterminated string", R"({"type":"hel)", "EOF while parsing a string at line 1 column 12"},
      {"missing colon", "{\"type\" \"status\"}", "expected `:` at line 1 column 16"},
      {"trailing comma", R"({"type":"status",})", "trailing comma at line 1 column 18"},
      {"lone surrogate", R"({"type":"status","x":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 29"},
      {"tag judged before a later syntax fault", R"({"type":"nope","x":)",
       "unknown variant `nope`, expected " + kTags + " at line 1 column 14"},
      {"second tag judged at once", R"({"type":"logs","type":"logs")", "duplicate field `type` at line 1 column 21"},
      {"array body judged at once", "[1,", "invalid type: sequence, expected internally tagged enum Request at line 1 column 1"},
      {"syntax fault before the tag", R"({"x":tru,"type":"nope"})", "expected ident at line 1 column 9"},
      {"position on a later line", "{\n  \"type\": \"status\",\n  \"x\": trux\n}", "expected ident at line 3 column 11"},
  };
  // Request::deserialize takes the raw text, so the outer object's faults can still be located.
  // The tag may come last, which means that fields arriving before it must be kept until the
  // variant is known.
  testing::run_read_cases<Request>(cases, [](const std::string& s) { return Request::deserialize(s); });
}

TEST(Request, NestingLimitIsRefusedBeforeItIsEntered) {
  // The outer object is the first level, so the brackets make up the remaining levels - 1. The
  // argument must be at least 1, because the subtraction is unsigned.
  auto nest = [](std::size_t levels) {
    return R"({"type":"status","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // One object and 126 arrays make 127 levels, the deepest nesting that is accepted.
  EXPECT_TRUE(Request::deserialize(nest(127)).has_value());
  auto deep = Request::deserialize(nest(128));
  ASSERT_FALSE(deep.has_value());
  // The text before the brackets is 21 characters long, and level 128 is opened by the 127th
  // bracket: 21 + 127 = 148. The column shows that the refusal comes at that bracket and not after
  // the value has been read.
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 148");

  // Far beyond the limit: refused, not a stack overflow.
  auto hostile = Request::deserialize("{\"x\":" + std::string(1'000'000, '['));
  ASSERT_FALSE(hostile.has_value());
  // The same sum with a five-character prefix: 5 + 127 = 132. The rest of the million brackets
  // plays no part in the result.
  EXPECT_EQ(hostile.error().display(), "recursion limit exceeded at line 1 column 132");
}

TEST(Request, SecretsAreNeverDescribed) {
  // A session token sent where a boolean belongs is not echoed back, nor is a
  // wrongly typed identity.
  auto a = Request::deserialize(R"({"type":"connect","target":{"kind":"link","link":"qel://x","identity":12345}})");
  ASSERT_FALSE(a.has_value());
  // Elsewhere a wrong integer is quoted, as in "integer `1`". For an identity the number is left
  // out and only its kind is named.
  EXPECT_EQ(a.error().display(), "invalid type: integer, expected a string");
  auto b = Request::deserialize(R"({"type":"session","token":["secret-token"]})");
  ASSERT_FALSE(b.has_value());
  // An array is described by its kind alone, so the text inside it cannot reach the message.
  EXPECT_EQ(b.error().display(), "invalid type: sequence, expected a string");
  auto c = Request::deserialize(R"({"type":"session","token":"secret-token)");
  ASSERT_FALSE(c.has_value());
  // The closing quote is missing here, so this is a syntax fault and not a type fault. The test
  // looks just for the absence of the token's text, leaving the wording to the table above.
  EXPECT_EQ(c.error().display().find("secret"), std::string::npos);
}

TEST(Request, NestedReadersTakeBufferedValues) {
  // The target is placed last on purpose: the check on members.back() below depends on it.
  auto object = json::parse(R"({"type":"connect","exempt":true,)" + kLink + "}");
  ASSERT_TRUE(object);
  // Connect gets the whole object, `type` key included, and has to pass over that key as an
  // unknown one.
  auto connect = Connect::deserialize(*object);
  ASSERT_TRUE(connect) << connect.error().display();
  EXPECT_TRUE(connect->exempt);
  // Members keep the order of the text, so the last one is the target, and its reader accepts the
  // inner object by itself.
  EXPECT_EQ(Target::deserialize(object->members.back().value).value(), (Target{Target::Link{"qel://x", "ID"}}));
  EXPECT_EQ(steer_action_deserialize(*json::parse(R"("release_dns")")).value(), SteerAction::ReleaseDns);
  // Values parsed beforehand give the same wording as in the table but no position. The refusal
  // offers a string or a map, and unlike a transport in Options an action has no numeric form.
  EXPECT_EQ(steer_action_deserialize(*json::parse("[]")).error().display(),
            "invalid type: sequence, expected string or map");
  EXPECT_EQ(Connect::deserialize(*json::parse("{}")).error().display(), "missing field `target`");
}

TEST(Request, WriterMatchesHandWrittenText) {
  struct W {
    Request value;
    std::string text;
  };
  // The writer puts the tag first and the fields in a fixed order, and it leaves nothing out: an
  // absent cause or run becomes null, and default options are written in full. A reader accepts
  // much shorter texts for the same values, so these rows are the only ones that fix the complete
  // form.
  std::vector<W> cases = {
      {req(Request::Hello{1, "0.1.84"}), R"({"type":"hello","protocol":1,"version":"0.1.84"})"},
      {link_connect({}, true, false),
       R"({"type":"connect","target":{"kind":"link","link":"qel://x","identity":"ID"},"options":{"split":"full","networks":[],"bypass_local":false,"local_networks":[],"transport":"auto","keep_dns":false,"allow_ipv6":false,"adblock":false,"port_forward":false},"kill_switch":true,"exempt":false})"},
      {req(Request::Hold{}), R"({"type":"hold","cause":null})"},
      {req(Request::Disconnect{}), R"({"type":"disconnect","run":null,"release_kill_switch":false})"},
      {req(Request::Steer{7, SteerAction::OtherTransport}), R"({"type":"steer","run":7,"action":"other_transport"})"},
      {req(Request::Session{"t"}), R"({"type":"session","token":"t"})"},
      {req(Request::ReleaseKillSwitch{}), R"({"type":"release_kill_switch"})"},
      {req(Request::Logs{}), R"({"type":"logs"})"},
      {req(Request::Status{}), R"({"type":"status"})"},
      {req(Connect{Target{Target::Account{{"https://a"}, "ID", "S", node_value()}}, {}, false, false}),
       R"({"type":"connect","target":{"kind":"account","control":["https://a"],"identity":"ID","session":"S","node":)" + kNode +
           R"(},"options":{"split":"full","networks":[],"bypass_local":false,"local_networks":[],"transport":"auto","keep_dns":false,"allow_ipv6":false,"adblock":false,"port_forward":false},"kill_switch":false,"exempt":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.serialize(), c.text);
    // Reading the text again proves that the explicit nulls, empty lists and false flags are
    // accepted and lead to the same request as the value that was written.
    auto back = Request::deserialize(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(*back == c.value) << c.text;
  }
}

}  // namespace
}  // namespace qel::records
