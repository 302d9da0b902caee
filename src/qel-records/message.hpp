/*
 * Declares the messages as plain structs gathered in one variant, then describes them to the JSON
 * layer through specializations of Enum, Record and Union. Reading and writing a Message both go
 * through these tables, so a struct member left out of its table would not reach the wire. For the
 * enums and variants declared here, the name arrays follow the order of the enumerators or
 * alternatives, which means that both halves have to be changed together.
 */
#pragma once
// Pipe messages: what the service tells a window, tagged by "type", and the
// records they carry. Written byte for byte in declared key order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel-records/json/record.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-records/status.hpp"

namespace qel::records {

// The snake_case name of a disconnect reason.
std::string_view disconnect_reason_name(DisconnectReason r);
// A reason from its code; any other code means no reason.
std::optional<DisconnectReason> disconnect_reason_from_code(std::uint8_t code);
std::string_view transport_kind_name(TransportKind k);

// The order is that of the names in Enum<PhaseState> below; a new state needs its name at the same
// position.
enum class PhaseState : std::uint8_t { Idle, Enrolling, Connecting, Connected, Reconnecting };
enum class RunKind : std::uint8_t { Tunnel, Hold };

// A flat form of the phase variant: the state says which alternative it was, and the optionals
// hold what that alternative carried. The type itself does not enforce the pairing; from_status
// does, by filling transport and text only in the matching branch.
struct WirePhase {
  PhaseState state = PhaseState::Idle;
  std::optional<TransportKind> transport;  // only when connected
  std::optional<std::string> text;         // only when reconnecting
  std::optional<DisconnectReason> reason;

  // The reason is copied whatever the phase is, so it can accompany any state.
  static WirePhase from_status(const Phase& phase, std::optional<DisconnectReason> reason);
  friend bool operator==(const WirePhase&, const WirePhase&) = default;
};

// Why a hold run exists, written as a union tagged by "kind". The alternatives stand in the order
// of the names in its Union table, although the default is the second one, Restored.
struct HoldCause {
  struct Restored {
    friend bool operator==(const Restored&, const Restored&) = default;
  };
  struct Failed {
    // Optional on the wire too, so a failure can be reported without its error.
    std::optional<WireError> error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Body = std::variant<Failed, Restored>;
  Body body = Restored{};
  friend bool operator==(const HoldCause&, const HoldCause&) = default;
};

// One entry of Status::runs. The node id, hold cause and ending flag are optional keys when read,
// while id, kind and phase are required.
struct RunInfo {
  std::uint64_t id = 0;
  RunKind kind = RunKind::Tunnel;
  std::string node_id;
  WirePhase phase;
  std::optional<HoldCause> hold;
  bool ending = false;
  friend bool operator==(const RunInfo&, const RunInfo&) = default;
};

// The service's overall state. It travels nested in a Hello, and with its keys directly in the
// message object as Message::Status and Message::Snapshot, so a change to it alters three
// messages.
struct Status {
  std::string version;
  std::vector<RunInfo> runs;
  bool kill_switch_supported = false;
  bool kill_switch_engaged = false;
  friend bool operator==(const Status&, const Status&) = default;
};

struct Traffic {
  std::uint64_t tx = 0;
  std::uint64_t rx = 0;
  std::uint32_t forwarded_port = 0;
  std::uint64_t routes = 0;
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

// The nested names Status, Phase and Traffic hide the outer ones inside this struct, which is why
// the outer records are written with records:: here.
struct Message {
  struct Hello {
    std::uint32_t protocol = 0;
    std::string version;
    records::Status status;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Started {
    std::uint64_t run = 0;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Refused {
    WireError error;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Logs {
    std::vector<std::string> lines;
    friend bool operator==(const Logs&, const Logs&) = default;
  };
  // Status, Snapshot and Traffic carry their record's keys in the message
  // object itself.
  struct Status : records::Status {};
  // The same fields as Status under a type of its own, so that the variant can tell the two apart
  // and give each its own tag. Both compare through the base record's operator.
  struct Snapshot : records::Status {};
  struct Phase {
    std::uint64_t run = 0;
    WirePhase phase;
    friend bool operator==(const Phase&, const Phase&) = default;
  };
  struct Ended {
    std::uint64_t run = 0;
    std::optional<WireError> error;
    friend bool operator==(const Ended&, const Ended&) = default;
  };
  struct Traffic : records::Traffic {};
  struct Session {
    std::string token;
    friend bool operator==(const Session&, const Session&) = default;
  };
  struct Log {
    std::string line;
    friend bool operator==(const Log&, const Log&) = default;
  };
  using Body = std::variant<Hello, Done, Started, Refused, Logs, Status, Snapshot, Phase, Ended, Traffic, Session, Log>;
  // A default message is a Done, not the variant's first alternative, Hello.
  Body body = Done{};

  // The compact JSON text the service sends.
  std::string serialize() const;
  // The window's reader of the same text.
  static Result<Message> deserialize(std::string_view text);

  // Compares the alternative as well as its fields: a Status and a Snapshot with equal contents
  // are different messages.
  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace qel::records

namespace qel::records::json {

template <>
struct Enum<DisconnectReason> {
  // The length of this array is also the limit in disconnect_reason_from_code, so adding a name
  // widens the range of codes accepted there.
  static constexpr std::array<std::string_view, 10> names{
      "probes_unanswered", "heavy_loss", "transport_change_requested", "network_changed", "server_closed",
      "connection_lost",   "connect_failed", "superseded", "kill_switch", "other"};
  static constexpr EnumForms forms = EnumForms::Name;
  // A newer service may name reasons and transports this window does not
  // know: shown as the general ones rather than ending the link.
  static constexpr DisconnectReason unknown_name_reads_as = DisconnectReason::Other;
};
template <>
struct Enum<TransportKind> {
  static constexpr std::array<std::string_view, 4> names{"quic", "tls_tcp", "split_http", "native_udp"};
  static constexpr EnumForms forms = EnumForms::Name;
  // A transport name outside the table therefore shows as quic, and the reader can't tell it from
  // a real quic.
  static constexpr TransportKind unknown_name_reads_as = TransportKind::Quic;
};
template <>
struct Enum<PhaseState> {
  // Unlike the two enums above, this one and RunKind name no general value to stand in for an
  // unknown name.
  static constexpr std::array<std::string_view, 5> names{"idle", "enrolling", "connecting", "connected",
                                                         "reconnecting"};
  static constexpr EnumForms forms = EnumForms::NameOrMap;
};
template <>
struct Enum<RunKind> {
  static constexpr std::array<std::string_view, 2> names{"tunnel", "hold"};
  static constexpr EnumForms forms = EnumForms::NameOrMap;
};

template <>
struct Record<WirePhase> {
  static constexpr std::string_view name = "WirePhase";
  static constexpr bool array_form = true;
  // Only the state is required. The other three are marked optional, in line with the struct,
  // where each is filled for some phases and left empty for others.
  static constexpr auto fields = std::tuple{
      field("state", &WirePhase::state),
      field("transport", &WirePhase::transport, optional | tail),
      field("text", &WirePhase::text, optional | tail),
      field("reason", &WirePhase::reason, optional | tail),
  };
};
template <>
struct Record<HoldCause::Failed> {
  static constexpr std::string_view name = "Failed";
  static constexpr auto fields = std::tuple{field("error", &HoldCause::Failed::error, optional | tail)};
};
template <>
struct Union<HoldCause::Body> {
  static constexpr std::string_view name = "HoldCause";
  static constexpr std::string_view tag = "kind";
  // Same order as HoldCause::Body: index 0 is Failed and index 1 is Restored. Since an index is
  // accepted as the tag here, reordering them changes the meaning of a numeric tag. Restored has
  // no fields and no Record of its own.
  static constexpr std::array<std::string_view, 2> names{"failed", "restored"};
  static constexpr bool accept_index = true;
  static constexpr bool array_form = true;
};
template <>
struct Record<RunInfo> {
  static constexpr std::string_view name = "RunInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("id", &RunInfo::id),         field("kind", &RunInfo::kind),
      field("node_id", &RunInfo::node_id, optional | tail), field("phase", &RunInfo::phase),
      field("hold", &RunInfo::hold, optional | tail), field("ending", &RunInfo::ending, optional | tail),
  };
};
template <>
struct Record<Status> {
  static constexpr std::string_view name = "Status";
  static constexpr bool array_form = true;
  // None of the four is optional, so a status without one of them is incomplete, and the same
  // holds for the messages that reuse this table.
  static constexpr auto fields = std::tuple{
      field("version", &Status::version),
      field("runs", &Status::runs),
      field("kill_switch_supported", &Status::kill_switch_supported),
      field("kill_switch_engaged", &Status::kill_switch_engaged),
  };
};
template <>
struct Record<Traffic> {
  static constexpr std::string_view name = "Traffic";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("tx", &Traffic::tx),
      field("rx", &Traffic::rx),
      field("forwarded_port", &Traffic::forwarded_port),
      field("routes", &Traffic::routes),
  };
};

template <>
struct Record<Message::Hello> {
  static constexpr std::string_view name = "Hello";
  // The status sits under its own key here. Its version is separate from the message's, so a hello
  // holds two version keys at different depths.
  static constexpr auto fields = std::tuple{
      field("protocol", &Message::Hello::protocol),
      field("version", &Message::Hello::version),
      field("status", &Message::Hello::status),
  };
};
template <>
struct Record<Message::Started> {
  static constexpr std::string_view name = "Started";
  static constexpr auto fields = std::tuple{field("run", &Message::Started::run)};
};
template <>
struct Record<Message::Refused> {
  static constexpr std::string_view name = "Refused";
  static constexpr auto fields = std::tuple{field("error", &Message::Refused::error)};
};
template <>
struct Record<Message::Logs> {
  static constexpr std::string_view name = "Logs";
  static constexpr auto fields = std::tuple{field("lines", &Message::Logs::lines)};
};
template <>
struct Record<Message::Status> {
  static constexpr std::string_view name = "Status";
  static constexpr bool flattened = true;
  // The member pointers belong to the base record and apply to the derived struct as well, so one
  // table serves both and a key added there appears here too.
  static constexpr auto fields = Record<records::Status>::fields;
};
template <>
struct Record<Message::Snapshot> {
  // The record name is Status, as for the message above; what sets a snapshot apart on the wire is
  // its tag in the union's names.
  static constexpr std::string_view name = "Status";
  static constexpr bool flattened = true;
  static constexpr auto fields = Record<records::Status>::fields;
};
template <>
struct Record<Message::Phase> {
  static constexpr std::string_view name = "Phase";
  static constexpr auto fields = std::tuple{
      field("run", &Message::Phase::run),
      field("phase", &Message::Phase::phase),
  };
};
template <>
struct Record<Message::Ended> {
  static constexpr std::string_view name = "Ended";
  // A run that ended without a fault has no error, hence the optional key; the run id is required.
  static constexpr auto fields = std::tuple{
      field("run", &Message::Ended::run),
      field("error", &Message::Ended::error, optional | tail),
  };
};
template <>
struct Record<Message::Traffic> {
  static constexpr std::string_view name = "Traffic";
  static constexpr bool flattened = true;
  // Shares the base record's table in the same way as the two status messages.
  static constexpr auto fields = Record<records::Traffic>::fields;
};
template <>
struct Record<Message::Session> {
  static constexpr std::string_view name = "Session";
  // The secret flag marks the token for the JSON layer; the struct holds it as an ordinary string,
  // and comparing messages compares it too.
  static constexpr auto fields = std::tuple{field("token", &Message::Session::token, secret)};
};
template <>
struct Record<Message::Log> {
  static constexpr std::string_view name = "Log";
  static constexpr auto fields = std::tuple{field("line", &Message::Log::line)};
};
template <>
struct Union<Message::Body> {
  static constexpr std::string_view name = "Message";
  static constexpr std::string_view tag = "type";
  // One name for each alternative of Message::Body, in its order: position 0 is Hello and position
  // 11 is Log. A message added to the variant needs its name at the same place, and a Record if it
  // has fields; Done has none.
  static constexpr std::array<std::string_view, 12> names{"hello",  "done",     "started", "refused",
                                                          "logs",   "status",   "snapshot", "phase",
                                                          "ended",  "traffic",  "session", "log"};
  // A message is tagged by name alone, in contrast to HoldCause.
  static constexpr bool accept_index = false;
  static constexpr bool array_form = true;
  // The window names the place of every fault, also in a message's fields.
  static constexpr bool field_positions = true;
};

}  // namespace qel::records::json
