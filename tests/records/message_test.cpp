/*
 * Checks the JSON form of the messages and of the small records they carry. A table pairs message
 * values with hand-written text and runs them both ways: the value must serialize to that text,
 * and the text must read back as an equal value. Further tests cover bytes that are not UTF-8, the
 * step from a Phase with its disconnect reason to the flat WirePhase, and the number codes and
 * names of the reasons. The sample status and its expected text are kept apart and must be changed
 * together.
 */
#include "qel-records/message.hpp"

#include <gtest/gtest.h>

namespace qel::records {
namespace {

Message msg(Message::Body b) { return Message{std::move(b)}; }

// Three runs that differ where the text differs: a connected tunnel, a restored hold that is
// ending, and a failed hold without an error. The holds leave node_id and phase at their defaults,
// which are written as an empty string and the idle state.
Status sample_status() {
  Status s;
  s.version = "0.1.84";
  s.kill_switch_supported = true;
  RunInfo tunnel;
  tunnel.id = 1;
  tunnel.node_id = "n1";
  // A connected phase can still carry a disconnect reason, so the reason does not vanish once the
  // link is up.
  tunnel.phase = WirePhase{PhaseState::Connected, TransportKind::TlsTcp, std::nullopt, DisconnectReason::HeavyLoss};
  RunInfo hold;
  hold.id = 2;
  hold.kind = RunKind::Hold;
  hold.hold = HoldCause{HoldCause::Restored{}};
  hold.ending = true;
  RunInfo failed;
  failed.id = 3;
  failed.kind = RunKind::Hold;
  // A failed cause without an error is written with "error":null, whereas a restored cause has no
  // error member at all.
  failed.hold = HoldCause{HoldCause::Failed{}};
  s.runs = {tunnel, hold, failed};
  return s;
}

// The members come without the outer braces and without a type, so the same text can follow either
// "status" or "snapshot" in the table below.
const std::string kStatusKeys =
    R"("version":"0.1.84","runs":[)"
    R"({"id":1,"kind":"tunnel","node_id":"n1","phase":{"state":"connected","transport":"tls_tcp","text":null,"reason":"heavy_loss"},"hold":null,"ending":false},)"
    R"({"id":2,"kind":"hold","node_id":"","phase":{"state":"idle","transport":null,"text":null,"reason":null},"hold":{"kind":"restored"},"ending":true},)"
    R"({"id":3,"kind":"hold","node_id":"","phase":{"state":"idle","transport":null,"text":null,"reason":null},"hold":{"kind":"failed","error":null},"ending":false}],)"
    R"("kill_switch_supported":true,"kill_switch_engaged":false)";

// The type member comes first and names the kind of message. The members of a status, snapshot or
// traffic body stand next to it on the same level, while a hello nests its status and a phase
// message nests its phase under a member of their own.
TEST(Message, WritersMatchHandWrittenText) {
  Status empty;
  empty.version = "0.1.84";
  struct W {
    Message value;
    std::string text;
  };
  // The value 18446744073709551615 is the largest unsigned 64-bit number. It must pass both ways
  // digit for digit, which a detour through a double would not allow. In the log line the bell
  // byte 0x07 becomes an escape, while the two UTF-8 bytes of é are written unchanged.
  std::vector<W> cases = {
      {msg(Message::Hello{1, "0.1.84", empty}),
       R"({"type":"hello","protocol":1,"version":"0.1.84","status":{"version":"0.1.84","runs":[],"kill_switch_supported":false,"kill_switch_engaged":false}})"},
      {msg(Message::Done{}), R"({"type":"done"})"},
      {msg(Message::Started{18446744073709551615ull}), R"({"type":"started","run":18446744073709551615})"},
      {msg(Message::Refused{
           WireError{{"greeted twice"}, ErrorRoot{ErrorRoot::Service{ServiceCode::Invalid}}, std::nullopt}}),
       R"({"type":"refused","error":{"chain":["greeted twice"],"root":{"kind":"service","code":"invalid"},"setup":null}})"},
      {msg(Message::Logs{{"a", "b"}}), R"({"type":"logs","lines":["a","b"]})"},
      {msg(Message::Status{sample_status()}), R"({"type":"status",)" + kStatusKeys + "}"},
      {msg(Message::Snapshot{sample_status()}), R"({"type":"snapshot",)" + kStatusKeys + "}"},
      {msg(Message::Phase{
           4, WirePhase{PhaseState::Reconnecting, std::nullopt, "path lost", DisconnectReason::ConnectionLost}}),
       R"({"type":"phase","run":4,"phase":{"state":"reconnecting","transport":null,"text":"path lost","reason":"connection_lost"}})"},
      {msg(Message::Ended{5, std::nullopt}), R"({"type":"ended","run":5,"error":null})"},
      {msg(Message::Traffic{Traffic{18446744073709551615ull, 2, 0, 7}}),
       R"({"type":"traffic","tx":18446744073709551615,"rx":2,"forwarded_port":0,"routes":7})"},
      {msg(Message::Session{"tok"}), R"({"type":"session","token":"tok"})"},
      {msg(Message::Log{"quote \" back \\ line \n bell \x07 caf\xC3\xA9"}),
       R"({"type":"log","line":"quote \" back \\ line \n bell \u0007 café"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.serialize(), c.text);
    auto back = Message::deserialize(c.text);
    // Stops before the dereference below when the text could not be read, and prints the reader's
    // own error.
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(*back == c.value) << c.text;
  }
}

// The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, and the
// text around it survives. The literals are split before the b because a hex escape takes in every
// hex digit that follows, and b is one.
TEST(Message, InvalidUtf8InATextIsWrittenAsReplacement) {
  EXPECT_EQ(msg(Message::Log{"a\xFF" "b"}).serialize(), "{\"type\":\"log\",\"line\":\"a\xEF\xBF\xBD" "b\"}");
}

// The variant is flattened into fixed members: the connected phase fills transport, the
// reconnecting phase fills text, and the members that do not apply are null. The reason is a
// separate argument and is passed on whatever the phase is.
TEST(WirePhase, FromStatus) {
  struct C {
    Phase phase;
    std::optional<DisconnectReason> reason;
    std::string text;
  };
  std::vector<C> cases = {
      {records::phase::Idle{}, std::nullopt, R"({"state":"idle","transport":null,"text":null,"reason":null})"},
      {records::phase::Enrolling{}, DisconnectReason::Superseded,
       R"({"state":"enrolling","transport":null,"text":null,"reason":"superseded"})"},
      {records::phase::Connecting{}, DisconnectReason::ProbesUnanswered,
       R"({"state":"connecting","transport":null,"text":null,"reason":"probes_unanswered"})"},
      {records::phase::Connected{TransportKind::Quic}, std::nullopt,
       R"({"state":"connected","transport":"quic","text":null,"reason":null})"},
      {records::phase::Connected{TransportKind::NativeUdp}, DisconnectReason::KillSwitch,
       R"({"state":"connected","transport":"native_udp","text":null,"reason":"kill_switch"})"},
      {records::phase::Reconnecting{"trying tcp"}, DisconnectReason::NetworkChanged,
       R"({"state":"reconnecting","transport":null,"text":"trying tcp","reason":"network_changed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_text(WirePhase::from_status(c.phase, c.reason)), c.text);
}

TEST(DisconnectReason, NamesAndCodes) {
  // The position in this list is the code: 0 is probes_unanswered and 9 is other. Reordering the
  // list would mean changing the numbers that stand for the reasons.
  const char* names[] = {"probes_unanswered", "heavy_loss", "transport_change_requested", "network_changed",
                         "server_closed",     "connection_lost", "connect_failed", "superseded", "kill_switch",
                         "other"};
  for (std::uint8_t code = 0; code < 10; ++code) {
    auto r = disconnect_reason_from_code(code);
    ASSERT_TRUE(r);
    EXPECT_EQ(disconnect_reason_name(*r), names[code]);
  }
  // Codes past the last known one give no value; they are not mapped to "other", which has its own
  // code 9.
  EXPECT_FALSE(disconnect_reason_from_code(10));
  EXPECT_FALSE(disconnect_reason_from_code(255));
  EXPECT_EQ(transport_kind_name(TransportKind::SplitHttp), "split_http");
}

}  // namespace
}  // namespace qel::records
