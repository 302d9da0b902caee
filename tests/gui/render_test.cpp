// Diagnostic texts of the service's messages: one line, the session token
// never in it.

#include <gtest/gtest.h>

#include "qel-gui/link/errors.hpp"
#include "qel-records/debug_text.hpp"

namespace qel::gui {
namespace {

using client::Message;

TEST(Render, MessagesAsDiagnosticText) {
  client::RunInfo held;
  held.id = 2;
  held.kind = client::RunKind::Hold;
  held.node_id = "n\"1";
  held.phase = client::WirePhase{client::PhaseState::Connected, client::TransportKind::Quic, std::nullopt,
                                 std::nullopt};
  held.hold = client::HoldCause{client::HoldCause::Failed{
      client::WireError{{"a"}, client::ErrorRoot{client::ErrorRoot::PlanEnded{}}, client::SetupStep::PinRoute}}};
  client::RunInfo plain;
  plain.id = 3;

  struct Case {
    Message message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Message{Message::Done{}}, "Done"},
      {Message{Message::Started{7}}, "Started { run: 7 }"},
      {Message{Message::Status{client::Status{"0.1.84", {}, true, false}}},
       "Status(Status { version: \"0.1.84\", runs: [], kill_switch_supported: true, kill_switch_engaged: false })"},
      {Message{Message::Snapshot{client::Status{"v", {plain}, false, false}}},
       "Snapshot(Status { version: \"v\", runs: [RunInfo { id: 3, kind: Tunnel, node_id: \"\", phase: WirePhase { "
       "state: Idle, transport: None, text: None, reason: None }, hold: None, ending: false }], "
       "kill_switch_supported: false, kill_switch_engaged: false })"},
      {Message{Message::Phase{2, held.phase}},
       "Phase { run: 2, phase: WirePhase { state: Connected, transport: Some(\"quic\"), text: None, reason: None } }"},
      {Message{Message::Hello{1, "v", client::Status{"v", {held}, true, true}}},
       "Hello { protocol: 1, version: \"v\", status: Status { version: \"v\", runs: [RunInfo { id: 2, kind: Hold, "
       "node_id: \"n\\\"1\", phase: WirePhase { state: Connected, transport: Some(\"quic\"), text: None, reason: "
       "None }, hold: Some(Failed { error: Some(WireError { chain: [\"a\"], root: PlanEnded, setup: "
       "Some(PinRoute) }) }), ending: false }], kill_switch_supported: true, kill_switch_engaged: true } }"},
      {Message{Message::Refused{client::WireError{
           {}, client::ErrorRoot{client::ErrorRoot::Refused{429, "slow", "wait", 30}}, std::nullopt}}},
       "Refused { error: WireError { chain: [], root: Refused { status: 429, code: \"slow\", message: \"wait\", "
       "retry_after: Some(30) }, setup: None } }"},
      {Message{Message::Ended{4, client::WireError{{}, client::ErrorRoot{client::ErrorRoot::Service{
                                                           client::ServiceCode::Busy}},
                                                   std::nullopt}}},
       "Ended { run: 4, error: Some(WireError { chain: [], root: Service { code: Busy }, setup: None }) }"},
      {Message{Message::Traffic{client::Traffic{1, 2, 3, 4}}},
       "Traffic(Traffic { tx: 1, rx: 2, forwarded_port: 3, routes: 4 })"},
      {Message{Message::Logs{{"a\tb", "c"}}}, "Logs { lines: [\"a\\tb\", \"c\"] }"},
      {Message{Message::Log{"x\\y"}}, "Log { line: \"x\\\\y\" }"},
      {Message{Message::Session{"s3cr3t-token"}}, "Session { token: Secret(\u2026) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::render_text(c.message), c.text);
}

TEST(Render, UnexpectedAnswerKeepsTheTokenOut) {
  auto e = unexpected_answer(Message{Message::Session{"s3cr3t-token"}});
  EXPECT_EQ(e.display(), "the service answered unexpectedly: Session { token: Secret(\u2026) }");
  EXPECT_EQ(unexpected_answer(Message{Message::Done{}}).display(), "the service answered unexpectedly: Done");
}

TEST(Render, SetupStepDescriptions) {
  EXPECT_EQ(client::setup_step_text(client::SetupStep::Resolve), "resolving the server's address");
  EXPECT_EQ(client::setup_step_text(client::SetupStep::Adapter),
            "creating the tunnel adapter (run as administrator; wintun.dll must be next to the program)");
  EXPECT_EQ(client::setup_step_text(client::SetupStep::PinRoute), "pinning the route to the server");
}

}  // namespace
}  // namespace qel::gui
