// Diagnostic texts of the service's messages: one line, the session token
// never in it.

#include <gtest/gtest.h>

#include "qel-gui/link/errors.hpp"
#include "qel-records/debug_text.hpp"

namespace qel::gui {
namespace {

using records::Message;

// Comparison is exact, so field order, spacing and quoting are all part of what is checked:
// renaming or reordering a rendered field means editing the expected strings here too.
TEST(Render, MessagesAsDiagnosticText) {
  records::RunInfo held;
  held.id = 2;
  held.kind = records::RunKind::Hold;
  // The embedded quote exercises escaping: the three characters n"1 must come out as "n\"1" with a
  // backslash, which the expected C++ literal has to escape once more.
  held.node_id = "n\"1";
  // The two empty optionals must print as None, while the transport prints as a quoted string
  // inside Some, unlike the state, which is a bare name. The Phase case below reuses this value.
  held.phase =
      records::WirePhase{records::PhaseState::Connected, records::TransportKind::Quic, std::nullopt, std::nullopt};
  // Nests an error inside an optional hold, so the Hello case covers Some within Some: hold:
  // Some(Failed { error: Some(WireError { ... }) }). The setup step is set here, whereas the other
  // errors in the table leave it None.
  held.hold = records::HoldCause{records::HoldCause::Failed{
      records::WireError{{"a"}, records::ErrorRoot{records::ErrorRoot::PlanEnded{}}, records::SetupStep::PinRoute}}};
  // Only the id is set, so the Snapshot case also pins the defaults of RunInfo: kind Tunnel, empty
  // node_id, state Idle, no hold, not ending. Changing a default breaks that case.
  records::RunInfo plain;
  plain.id = 3;

  struct Case {
    Message message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Message{Message::Done{}}, "Done"},
      {Message{Message::Started{7}}, "Started { run: 7 }"},
      {Message{Message::Status{records::Status{"0.1.84", {}, true, false}}},
       "Status(Status { version: \"0.1.84\", runs: [], kill_switch_supported: true, kill_switch_engaged: false })"},
      {Message{Message::Snapshot{records::Status{"v", {plain}, false, false}}},
       "Snapshot(Status { version: \"v\", runs: [RunInfo { id: 3, kind: Tunnel, node_id: \"\", phase: WirePhase { "
       "state: Idle, transport: None, text: None, reason: None }, hold: None, ending: false }], "
       "kill_switch_supported: false, kill_switch_engaged: false })"},
      {Message{Message::Phase{2, held.phase}},
       "Phase { run: 2, phase: WirePhase { state: Connected, transport: Some(\"quic\"), text: None, reason: None } }"},
      {Message{Message::Hello{1, "v", records::Status{"v", {held}, true, true}}},
       "Hello { protocol: 1, version: \"v\", status: Status { version: \"v\", runs: [RunInfo { id: 2, kind: Hold, "
       "node_id: \"n\\\"1\", phase: WirePhase { state: Connected, transport: Some(\"quic\"), text: None, reason: "
       "None }, hold: Some(Failed { error: Some(WireError { chain: [\"a\"], root: PlanEnded, setup: "
       "Some(PinRoute) }) }), ending: false }], kill_switch_supported: true, kill_switch_engaged: true } }"},
      {Message{Message::Refused{records::WireError{
           {}, records::ErrorRoot{records::ErrorRoot::Refused{429, "slow", "wait", 30}}, std::nullopt}}},
       "Refused { error: WireError { chain: [], root: Refused { status: 429, code: \"slow\", message: \"wait\", "
       "retry_after: Some(30) }, setup: None } }"},
      {Message{Message::Ended{
           4,
           records::WireError{
               {}, records::ErrorRoot{records::ErrorRoot::Service{records::ServiceCode::Busy}}, std::nullopt}}},
       "Ended { run: 4, error: Some(WireError { chain: [], root: Service { code: Busy }, setup: None }) }"},
      {Message{Message::Traffic{records::Traffic{1, 2, 3, 4}}},
       "Traffic(Traffic { tx: 1, rx: 2, forwarded_port: 3, routes: 4 })"},
      {Message{Message::Logs{{"a\tb", "c"}}}, "Logs { lines: [\"a\\tb\", \"c\"] }"},
      {Message{Message::Log{"x\\y"}}, "Log { line: \"x\\\\y\" }"},
      {Message{Message::Session{"s3cr3t-token"}}, "Session { token: Secret(\u2026) }"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every mismatching case; the printed texts
  // tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(records::render_text(c.message), c.text);
}

TEST(Render, UnexpectedAnswerKeepsTheTokenOut) {
  // Same token as in the Session case above, now passed through the error path. Matching the whole
  // string shows that the token is replaced by the placeholder there as well.
  auto e = unexpected_answer(Message{Message::Session{"s3cr3t-token"}});
  EXPECT_EQ(e.display(), "the service answered unexpectedly: Session { token: Secret(\u2026) }");
  // A message without fields adds just its name, with no braces.
  EXPECT_EQ(unexpected_answer(Message{Message::Done{}}).display(), "the service answered unexpectedly: Done");
}

TEST(Render, SetupStepDescriptions) {
  EXPECT_EQ(records::setup_step_text(records::SetupStep::Resolve), "resolving the server's address");
  // This text also tells the user what to do, so the advice in parentheses is checked along with
  // the step's description.
  EXPECT_EQ(records::setup_step_text(records::SetupStep::Adapter),
            "creating the tunnel adapter (run as administrator; wintun.dll must be next to the program)");
  EXPECT_EQ(records::setup_step_text(records::SetupStep::PinRoute), "pinning the route to the server");
}

}  // namespace
}  // namespace qel::gui
