/*
 * Checks the sentences the window shows, by exact comparison, so a change of wording has to be
 * made here as well. phase_text turns a whole ConnectionView into one status line, where the flags
 * and notices of the view can override its phase. connection_error_message and hold_cause_text
 * look for the most telling cause inside an error and fall back to a general sentence. Each takes
 * a TextLanguage, which decides both the language and whether Chinese can be drawn at all.
 */
#include <gtest/gtest.h>

#include "qel-control/request.hpp"
#include "qel-records/run_errors.hpp"
#include "qel-gui/connection/texts.hpp"
#include "qel-gui/link/errors.hpp"

namespace qel::gui {
namespace {

namespace ph = records::phase;
// The first field picks the language, the second says whether CJK glyphs are loaded. While it is
// false, the Chinese choices 1 and 2 give English too.
constexpr TextLanguage kEnglish{0, true};
constexpr TextLanguage kTraditional{2, true};

TEST(ConnectionTexts, StatusLine) {
  // Builds a followed run with no stop, hold or trouble set, so each view changed below differs
  // only in the fields it names.
  auto view = [](records::Phase p, std::optional<records::DisconnectReason> r = {}) {
    return ConnectionView{true, false, std::nullopt, std::nullopt, records::StatusSnapshot{std::move(p), r}, false};
  };
  // Connected, held and asked to stop at once: the stop wins, and neither the hold nor the phase
  // shows.
  ConnectionView stopping = view(ph::Connected{records::TransportKind::Quic});
  stopping.stop_requested = true;
  stopping.hold_notice = Worded::same("held");
  ConnectionView held = view(ph::Idle{});
  held.hold_notice = Worded::same("the node closed");
  // The phase is still Connected; the flag alone keeps the line from saying "Protected".
  ConnectionView unusable = view(ph::Connected{records::TransportKind::Quic});
  unusable.unusable = true;
  // The network held with no run followed.
  ConnectionView stray;
  stray.stray_hold = Worded::same("no connection is running");
  const std::vector<std::pair<ConnectionView, std::string>> cases = {
      {ConnectionView{}, "Not connected"},
      {stray, "Network cut off (kill switch): no connection is running"},
      {stopping, "Disconnecting…"},
      {held, "Network cut off (kill switch): the node closed"},
      {view(ph::Enrolling{}), "Fetching configuration…"},
      {view(ph::Connecting{}), "Connecting…"},
      {view(ph::Connected{records::TransportKind::TlsTcp}), "Protected"},
      {unusable, "Connected, but nothing gets through"},
      {view(ph::Reconnecting{"x"}, records::DisconnectReason::KillSwitch), "Reconnecting: kill switch"},
      {view(ph::Reconnecting{"x"}), "Reconnecting: connection interrupted"},
  };
  // The "x" inside Reconnecting never reaches the line. Only the reason does, and without one the
  // line says "connection interrupted".
  for (const auto& [v, want] : cases) EXPECT_EQ(phase_text(v, kEnglish), want);
  EXPECT_EQ(phase_text(ConnectionView{}, kTraditional), "未連線");
  EXPECT_EQ(phase_text(ConnectionView{}, TextLanguage{2, false}), "Not connected");  // no CJK fonts
}

TEST(ConnectionTexts, FailureMessagesByCause) {
  using records::SetupStep;
  auto control = control::control_error(records::ControlError{records::ControlError::Refused{402, "no_plan", "x", {}}});
  auto service = [](ServiceCode c) { return records::service_error(c, "t"); };
  // The order of precedence is control plane, setup step, service code. Busy with the Adapter step
  // gives the adapter's sentence, while Busy with mere context words still gives its own. Causes
  // without a sentence, such as Invalid, end in the general one.
  const std::vector<std::pair<Error, std::string>> cases = {
      // The control plane's cause wins over a setup step, in the user's words, not the body's message.
      {records::with_setup_step(control, SetupStep::Resolve),
       "This account has no plan in use. Buy a plan or redeem a code first."},
      {control::control_error(records::ControlError{records::ControlError::Network{"connection refused"}}),
       "The service cannot be reached. Check the network and try again."},
      {records::with_setup_step(service(ServiceCode::Busy), SetupStep::Adapter),
       "The virtual network adapter could not be created. Reinstall Lumivex."},
      {records::session_end_error(records::SessionEnd::PlanEnded),
       "Disconnected: the plan has ended or its traffic is used up."},
      {service(ServiceCode::Invalid),
       "The connection failed. Try again, or choose another node; details are in the log."},
      {std::move(service(ServiceCode::Busy)).context("starting"),
       "The previous connection is still ending. Try again in a moment."},
      {records::rejected_error("no"),
       "The node keeps turning this device away. Choose another node, or try again later."},
      {Error("tunnel broke"), "The connection failed. Try again, or choose another node; details are in the log."},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(connection_error_message(e, kEnglish), want) << e.display();

  // In the interface language; English while no Chinese glyphs are loaded.
  EXPECT_EQ(connection_error_message(control, kTraditional), "目前帳號沒有可用方案,請先購買或兌換。");
  EXPECT_EQ(connection_error_message(control, TextLanguage{1, false}),
            "This account has no plan in use. Buy a plan or redeem a code first.");

  EXPECT_EQ(hold_cause_text(records::HoldCause{records::HoldCause::Restored{}}, kEnglish),
            "the connection was interrupted");
  // With no cause recorded, the hold uses the same general sentence as a failure.
  EXPECT_EQ(hold_cause_text(std::nullopt, kEnglish), generic_failure_text(kEnglish));
  // The step picks the sentence; the three text parts, "no route" among them, are not shown.
  records::WireError wire{{"setting up", "pinning the route to the server", "no route"}, {}, SetupStep::PinRoute};
  EXPECT_EQ(hold_cause_text(records::HoldCause{records::HoldCause::Failed{wire}}, kEnglish),
            "The route to the node could not be set. Check the network and try again.");
}

}  // namespace
}  // namespace qel::gui
