/*
 * Defines the requests as plain value types, together with the tables that tie them to their JSON
 * names. A Request holds one alternative of a variant, picked by its "type" tag; a connect request
 * nests a Target, itself a variant tagged by "kind", and the Options. The tables point at the
 * structs' members and repeat the order of the variants' alternatives, so a change to a type needs
 * the matching change in its table.
 */
#pragma once
// Pipe requests: what a window asks of the service, one JSON object per
// frame, tagged by "type".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel-records/json/record.hpp"
#include "qel-records/node.hpp"
#include "qel-records/options.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-core/error.hpp"

namespace qel::records {

// The order is shared with the names table below: RouteSync is the third enumerator and
// "route_sync" the third name.
enum class SteerAction : std::uint8_t { OtherTransport, Reconnect, RouteSync, ReleaseDns };
Result<SteerAction> steer_action_deserialize(const json::Value& value);

// What to connect to, tagged by "kind". identity, session and link carry
// secrets: a reading fault never describes their values.
struct Target {
  // None of these four members is marked optional in the record below.
  struct Account {
    std::vector<std::string> control;
    std::string identity;
    std::string session;
    Node node;
    friend bool operator==(const Account&, const Account&) = default;
  };
  struct Link {
    std::string link;
    std::string identity;
    friend bool operator==(const Link&, const Link&) = default;
  };
  using Body = std::variant<Account, Link>;
  // The variant has no empty state: a default-made Target is an Account with empty strings, so it
  // never compares equal to a Link.
  Body body = Account{};

  static Result<Target> deserialize(const json::Value& value);
  friend bool operator==(const Target&, const Target&) = default;
};

// Only target is required; the other members are optional in the record, and their defaults here
// are default options with both switches off.
struct Connect {
  Target target;
  Options options;
  bool kill_switch = false;
  bool exempt = false;

  // From a buffered object (the request's own, whose "type" is then an
  // unknown key); faults carry no position.
  static Result<Connect> deserialize(const json::Value& object);
  friend bool operator==(const Connect&, const Connect&) = default;
};

struct Request {
  struct Hello {
    std::uint32_t protocol = 0;
    std::string version;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  using Connect = records::Connect;
  struct Hold {
    // Empty when the hold names no failure. An optional keeps that apart from a WireError of kind
    // Other.
    std::optional<WireError> cause;
    friend bool operator==(const Hold&, const Hold&) = default;
  };
  struct Disconnect {
    // Empty means that no particular run was named. That differs from run 0, which is a value like
    // any other.
    std::optional<std::uint64_t> run;
    bool release_kill_switch = false;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
  };
  struct Steer {
    // Unlike in Disconnect, the run is required here, so a steer request has to name the run it is
    // meant for.
    std::uint64_t run = 0;
    SteerAction action = SteerAction::OtherTransport;
    friend bool operator==(const Steer&, const Steer&) = default;
  };
  struct Session {
    std::string token;
    friend bool operator==(const Session&, const Session&) = default;
  };
  // This and the two structs after it have no members: the tag is the whole message, and two
  // values of the same kind are always equal.
  struct ReleaseKillSwitch {
    friend bool operator==(const ReleaseKillSwitch&, const ReleaseKillSwitch&) = default;
  };
  struct Logs {
    friend bool operator==(const Logs&, const Logs&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  using Body = std::variant<Hello, Connect, Hold, Disconnect, Steer, Session, ReleaseKillSwitch, Logs, Status>;
  // Status needs no fields, so a default-made Request is already complete.
  Body body = Status{};

  // One frame body: exactly one JSON object, white space after it allowed.
  static Result<Request> deserialize(std::string_view body);
  // The compact form the desktop program writes.
  std::string serialize() const;

  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace qel::records

namespace qel::records::json {

template <>
struct Enum<SteerAction> {
  // Held in enumerator order. The forms leave out the index form that the enums of Options accept,
  // so this action is not given as a number.
  static constexpr std::array<std::string_view, 4> names{"other_transport", "reconnect", "route_sync", "release_dns"};
  static constexpr EnumForms forms = EnumForms::NameOrMap;
};

// The secret flag marks the fields whose values must stay out of fault texts; control and node do
// not carry it. A new field with sensitive contents needs the flag as well.
template <>
struct Record<Target::Account> {
  static constexpr std::string_view name = "Account";
  static constexpr auto fields = std::tuple{
      field("control", &Target::Account::control),
      field("identity", &Target::Account::identity, secret),
      field("session", &Target::Account::session, secret),
      field("node", &Target::Account::node),
  };
};
template <>
struct Record<Target::Link> {
  static constexpr std::string_view name = "Link";
  static constexpr auto fields = std::tuple{
      field("link", &Target::Link::link, secret),
      field("identity", &Target::Link::identity, secret),
  };
};
// The names follow the alternatives of Target::Body, Account first and Link second. Adding an
// alternative means adding its name at the same position.
template <>
struct Union<Target::Body> {
  static constexpr std::string_view name = "Target";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> names{"account", "link"};
  static constexpr bool accept_index = false;
};

// There is no entry for "type": the tag belongs to the enclosing request's union.
template <>
struct Record<Connect> {
  static constexpr std::string_view name = "Connect";
  static constexpr auto fields = std::tuple{
      field("target", &Connect::target),
      field("options", &Connect::options, optional),
      field("kill_switch", &Connect::kill_switch, optional),
      field("exempt", &Connect::exempt, optional),
  };
};

template <>
struct Record<Request::Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::tuple{
      field("protocol", &Request::Hello::protocol),
      field("version", &Request::Hello::version),
  };
};
template <>
struct Record<Request::Hold> {
  static constexpr std::string_view name = "Hold";
  static constexpr auto fields = std::tuple{field("cause", &Request::Hold::cause, optional)};
};
// Both fields are optional, so an object with only the tag "disconnect" is complete: no run named
// and the kill switch not released.
template <>
struct Record<Request::Disconnect> {
  static constexpr std::string_view name = "Disconnect";
  static constexpr auto fields = std::tuple{
      field("run", &Request::Disconnect::run, optional),
      field("release_kill_switch", &Request::Disconnect::release_kill_switch, optional),
  };
};
template <>
struct Record<Request::Steer> {
  static constexpr std::string_view name = "Steer";
  static constexpr auto fields = std::tuple{
      field("run", &Request::Steer::run),
      field("action", &Request::Steer::action),
  };
};
template <>
struct Record<Request::Session> {
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::tuple{field("token", &Request::Session::token, secret)};
};
// Nine names for the nine alternatives of Request::Body, in the same order: "steer" is fifth here
// and Steer is fifth there. The last three have no Record above because they have no fields to
// describe.
template <>
struct Union<Request::Body> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 9> names{"hello",   "connect",  "hold",
                                                         "disconnect", "steer", "session",
                                                         "release_kill_switch", "logs", "status"};
  static constexpr bool accept_index = false;
};

}  // namespace qel::records::json
