/*
 * Checks the form in which an error crosses the wire: a chain of texts, a typed root and an
 * optional set-up step. The first tests read and write its JSON, from hand-written texts to exact
 * output. The later ones start from an Error with layers of context, turn it into a WireError with
 * from_error and check which root is chosen, which step is found and how the texts are ordered.
 * The last ones fix the limits on the number and length of texts, which together bound the size of
 * the written message.
 */
#include "qel-records/wire_error.hpp"

#include <gtest/gtest.h>

#include "cases.hpp"
#include "qel-records/json/record.hpp"

namespace qel::records {
namespace {

using testing::ReadCase;


// Wraps any root alternative in an ErrorRoot, so that a row needs to name only the variant's
// struct. The step is left out unless given, which matches a null or absent `setup`.
WireError we(std::vector<std::string> chain, ErrorRoot::Body root, std::optional<SetupStep> setup = std::nullopt) {
  return WireError{std::move(chain), ErrorRoot{std::move(root)}, setup};
}

TEST(WireError, ReadsObjectAndArrayFormsAndRefusals) {
  // The order counts twice: it is the wording of the refusal and also the numbering of the kinds,
  // from refused at 0 to other at 6.
  const std::string kinds =
      "one of `refused`, `unreachable`, `plan_ended`, `replaced`, `rejected`, `service`, `other`";
  // Names may be replaced by zero-based positions: kind 3 is `replaced`, service code 5 is
  // `denied`, and one past the end is refused. Keys that the chosen kind does not use are ignored
  // whatever their type, so a numeric message under `plan_ended` does no harm. The array form
  // takes chain, root and setup in that order; the step may be missing, so two or three elements
  // are accepted, but one or four are not.
  std::vector<ReadCase<WireError>> cases = {
      {"refused, any order", R"({"root":{"status":429,"kind":"refused","message":"m","code":"slow"},"chain":["a"]})",
       we({"a"}, ErrorRoot::Refused{429, "slow", "m", std::nullopt})},
      {"refused with retry", R"({"chain":[],"root":{"kind":"refused","status":0,"code":"","message":"","retry_after":18446744073709551615}})",
       we({}, ErrorRoot::Refused{0, "", "", 18446744073709551615ull})},
      {"status above u16", R"({"chain":[],"root":{"kind":"refused","status":65536,"code":"","message":""}})",
       "invalid value: integer `65536`, expected u16"},
      {"refused without status", R"({"chain":[],"root":{"kind":"refused","code":"","message":""}})",
       "missing field `status`"},
      {"root without kind", R"({"chain":[],"root":{}})", "missing field `kind`"},
      {"unknown kind", R"({"chain":[],"root":{"kind":"Other"}})", "unknown variant `Other`, expected " + kinds},
      {"kind by position", R"({"chain":[],"root":{"kind":3}})", we({}, ErrorRoot::Replaced{})},
      {"kind position 7", R"({"chain":[],"root":{"kind":7}})",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"extra keys ignored", R"({"chain":[],"root":{"kind":"plan_ended","message":1},"x":2})",
       we({}, ErrorRoot::PlanEnded{})},
      {"service code as map", R"({"chain":[],"root":{"kind":"service","code":{"busy":null}}})",
       we({}, ErrorRoot::Service{ServiceCode::Busy})},
      {"service code map with two keys", R"({"chain":[],"root":{"kind":"service","code":{"busy":null,"lost":null}}})",
       "invalid value: map, expected map with a single key"},
      {"service code by number", R"({"chain":[],"root":{"kind":"service","code":5}})",
       we({}, ErrorRoot::Service{ServiceCode::Denied})},
      {"service code unknown", R"({"chain":[],"root":{"kind":"service","code":"gone"}})",
       "unknown variant `gone`, expected one of `unavailable`, `mismatch`, `lost`, `busy`, `invalid`, `denied`"},
      {"setup null", R"({"chain":[],"root":{"kind":"other"},"setup":null})", we({}, ErrorRoot::Other{})},
      {"setup step", R"({"chain":[],"root":{"kind":"other"},"setup":"pin_route"})",
       we({}, ErrorRoot::Other{}, SetupStep::PinRoute)},
      {"setup unknown", R"({"chain":[],"root":{"kind":"other"},"setup":"route"})",
       "unknown variant `route`, expected one of `resolve`, `adapter`, `pin_route`"},
      {"setup number 3", R"({"chain":[],"root":{"kind":"other"},"setup":3})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"missing chain", R"({"root":{"kind":"other"}})", "missing field `chain`"},
      {"chain not array", R"({"chain":"a","root":{"kind":"other"}})", "invalid type: string \"a\", expected a sequence"},
      {"chain entry not string", R"({"chain":[1],"root":{"kind":"other"}})", "invalid type: integer `1`, expected a string"},
      {"root not object", R"({"chain":[],"root":"other"})",
       "invalid type: string \"other\", expected internally tagged enum ErrorRoot"},
      {"neither object nor array", "true", "invalid type: boolean `true`, expected struct WireError"},
      {"array of two", R"([["a"],{"kind":"other"}])", we({"a"}, ErrorRoot::Other{})},
      {"array of three", R"([["a"],{"kind":"other"},"adapter"])", we({"a"}, ErrorRoot::Other{}, SetupStep::Adapter)},
      {"array of one", R"([["a"]])", "invalid length 1, expected struct WireError with 3 elements"},
      {"array of four", R"([[],{"kind":"other"},null,1])", "invalid length 4, expected 3 elements in sequence"},
  };
  // The buffered reader is used here, so the expected refusals have no line or column.
  testing::run_read_cases<WireError>(cases, testing::read_buffered<WireError>);
}

TEST(WireError, WriterMatchesHandWrittenText) {
  struct W {
    WireError value;
    std::string text;
  };
  // Keys are written as chain, root, setup, with `kind` first inside the root. A missing step or
  // retry_after is written as null and not dropped.
  std::vector<W> cases = {
      {we({"another connection is running"}, ErrorRoot::Service{ServiceCode::Busy}),
       R"({"chain":["another connection is running"],"root":{"kind":"service","code":"busy"},"setup":null})"},
      {we({"a", "b"}, ErrorRoot::Refused{403, "denied", "no", std::nullopt}, SetupStep::Resolve),
       R"({"chain":["a","b"],"root":{"kind":"refused","status":403,"code":"denied","message":"no","retry_after":null},"setup":"resolve"})"},
      {we({}, ErrorRoot::Unreachable{"timed out"}), R"({"chain":[],"root":{"kind":"unreachable","message":"timed out"},"setup":null})"},
      {we({}, ErrorRoot::PlanEnded{}), R"({"chain":[],"root":{"kind":"plan_ended"},"setup":null})"},
      {we({}, ErrorRoot::Replaced{}), R"({"chain":[],"root":{"kind":"replaced"},"setup":null})"},
      {we({}, ErrorRoot::Rejected{"full"}), R"({"chain":[],"root":{"kind":"rejected","message":"full"},"setup":null})"},
      {we({}, ErrorRoot::Other{}, SetupStep::PinRoute), R"({"chain":[],"root":{"kind":"other"},"setup":"pin_route"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_text(c.value), c.text);
    // Each written text must also read back to an equal value, which ties the writer's names for
    // kinds, codes and steps to the reader's.
    EXPECT_EQ(json::read_text<WireError>(c.text).value(), c.value);
  }
}

TEST(WireError, FromErrorBuildsChainRootAndStep) {
  // No context: one text, no step.
  auto plain = WireError::from_error(Error("boom"));
  // An error without a known typed value falls back to the `other` root, and its text survives in
  // the chain.
  EXPECT_EQ(plain, we({"boom"}, ErrorRoot::Other{}));

  // Service refusals.
  EXPECT_EQ(WireError::from_error(service_error(ServiceCode::Busy, "another connection is running")),
            we({"another connection is running"}, ErrorRoot::Service{ServiceCode::Busy}));
  // The text stays one entry although it contains a colon; entries come from context layers and
  // not from splitting the text.
  EXPECT_EQ(WireError::from_error(service_error(ServiceCode::Invalid, "the connection link is not valid: bad scheme")),
            we({"the connection link is not valid: bad scheme"}, ErrorRoot::Service{ServiceCode::Invalid}));

  // A set-up step and a control-plane refusal are found independently.
  Error refused = Error::typed(ControlError{ControlError::Refused{503, "busy", "later", 30}}, "refused");
  // The step is put between two ordinary contexts, so it is neither the outermost nor the
  // innermost layer. `refused` is moved from here and must not be used afterwards.
  Error both = with_setup_step(std::move(refused).context("asking for a node"), SetupStep::Resolve).context("connecting");
  // The chain runs from the outermost text to the innermost, and the step adds a text of its own
  // as a layer. The refusal's status, code, message and retry time come from the typed value and
  // not from the chain.
  EXPECT_EQ(WireError::from_error(both),
            we({"connecting", "resolving the server's address", "asking for a node", "refused"},
               ErrorRoot::Refused{503, "busy", "later", 30}, SetupStep::Resolve));

  Error net = Error::typed(ControlError{ControlError::Network{"timed out"}}, "timed out");
  EXPECT_EQ(WireError::from_error(net).root, ErrorRoot{ErrorRoot::Unreachable{"timed out"}});

  // A control-plane failure wins over a session end found in the same error.
  Error mixed = Error::typed(SessionEnd::Replaced, std::string(session_end_text(SessionEnd::Replaced)))
                    .context_typed(ControlError{ControlError::Network{"x"}}, "reading the account");
  // The session end is the innermost error and the control failure sits in a context around it, so
  // the search has to look at typed contexts too. The message is the "x" of the typed value, not
  // the context's text.
  EXPECT_EQ(WireError::from_error(mixed).root, ErrorRoot{ErrorRoot::Unreachable{"x"}});

  EXPECT_EQ(WireError::from_error(Error::typed(SessionEnd::PlanEnded, "the plan has ended")).root,
            ErrorRoot{ErrorRoot::PlanEnded{}});
  EXPECT_EQ(WireError::from_error(Error::typed(Rejected{"no room"}, "no room")).root,
            ErrorRoot{ErrorRoot::Rejected{"no room"}});
  Error adapter = with_setup_step(Error("no driver"), SetupStep::Adapter);
  // The step was added last, so its text is at the front and "no driver" follows behind it.
  EXPECT_EQ(WireError::from_error(adapter).chain.front(),
            "creating the tunnel adapter (run as administrator; wintun.dll must be next to the program)");
}

// The chain holds at most 16 texts. When there are more, the gap is made just before the last one,
// because the innermost text is the original cause.
TEST(WireError, LongChainKeepsTheFirstFifteenAndTheInnermost) {
  Error e("text 20");
  // Context is added from the inside out, so counting down makes "text 1" the outermost and gives
  // 20 texts in reading order.
  for (int i = 19; i >= 1; --i) e = std::move(e).context("text " + std::to_string(i));
  auto w = WireError::from_error(e);
  ASSERT_EQ(w.chain.size(), 16u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(w.chain[i], "text " + std::to_string(i + 1));
  // Texts 16 to 19 are the ones dropped: entry 14 is "text 15" and entry 15 jumps to "text 20".
  EXPECT_EQ(w.chain[15], "text 20");

  // Exactly 16 texts fit, so nothing is dropped and the last entry is simply the sixteenth. This
  // guards the edge between the two cases.
  Error sixteen("text 16");
  for (int i = 15; i >= 1; --i) sixteen = std::move(sixteen).context("text " + std::to_string(i));
  EXPECT_EQ(WireError::from_error(sixteen).chain.size(), 16u);
  EXPECT_EQ(WireError::from_error(sixteen).chain[15], "text 16");
}

// Takes a text and not a char, because one character here may be several bytes long.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The limit counts characters, not bytes, and the ellipsis is added on top of it, so a cut text
// has 2001 characters.
TEST(WireError, TextsAreCutAfter2000Characters) {
  const std::string ellipsis = "\u2026";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // In the row that must not split a character, the leading "a" shifts the three-byte characters
  // off a round byte count. The result keeps the "a" and 1999 of them, which is 2000 characters in
  // 5998 bytes, before the ellipsis.
  const std::vector<Case> cases{
      {"2000 stays", repeat("a", 2000), repeat("a", 2000)},
      {"2001 is cut", repeat("a", 2001), repeat("a", 2000) + ellipsis},
      {"two-byte characters count once", repeat("\u00e9", 2001), repeat("\u00e9", 2000) + ellipsis},
      {"four-byte characters count once", repeat("\U0001F600", 2000), repeat("\U0001F600", 2000)},
      {"a cut never splits a character", "a" + repeat("\u4e2d", 2500), "a" + repeat("\u4e2d", 1999) + ellipsis},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(capped_error_text(c.text), c.expected) << c.name;
}

// A control plane's message may be as long as its answer: every text that
// reaches the wire is cut, the root's too, so the message stays small.
TEST(WireError, LongTextsAreCutInTheChainAndTheRoot) {
  const std::string huge(1 << 20, 'x');
  const std::string cut = repeat("x", 2000) + "\u2026";
  Error refused = Error::typed(ControlError{ControlError::Refused{403, huge, huge, 5}}, huge).context(huge);
  auto w = WireError::from_error(refused);
  // The chain texts and the root's code and message are each cut separately, while the status 403
  // and the retry time 5 pass through unchanged.
  EXPECT_EQ(w, we({cut, cut}, ErrorRoot::Refused{403, cut, cut, 5}));

  // Each kind of root that carries free text needs its own cut, so unreachable and rejected are
  // checked as well. The service root holds only a code, which is why its chain is checked
  // instead.
  Error network = Error::typed(ControlError{ControlError::Network{huge}}, huge);
  EXPECT_EQ(WireError::from_error(network).root, ErrorRoot{ErrorRoot::Unreachable{cut}});
  Error rejected = rejected_error(huge);
  EXPECT_EQ(WireError::from_error(rejected).root, ErrorRoot{ErrorRoot::Rejected{cut}});
  EXPECT_EQ(WireError::from_error(service_error(ServiceCode::Invalid, huge)).chain, std::vector<std::string>{cut});

  // The largest error there can be: 17 layers of control characters, each
  // written as a six-byte escape, stays well inside the pipe's 524,288 bytes.
  const std::string worst(1 << 16, '\x01');
  Error deep = Error::typed(ControlError{ControlError::Refused{400, worst, worst, 1}}, worst);
  // Sixteen contexts around the first text make 17, one more than the chain keeps, so both limits
  // are at work.
  for (int i = 0; i < 16; ++i) deep = std::move(deep).context(worst);
  const auto text = json::write_text(WireError::from_error(deep));
  // Sixteen chain texts plus the root's code and message make 18 texts. At 2000 characters of six
  // bytes each that is 216,000 bytes, with little added for keys and ellipses, against a bound of
  // 262,144. Raising either limit uses up this margin.
  EXPECT_LT(text.size(), 524'288u / 2);
}

}  // namespace
}  // namespace qel::records
