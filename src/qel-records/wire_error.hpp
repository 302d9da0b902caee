#pragma once
// A failure as it crosses the service pipe: the chain of texts, the
// classified root cause and the host set-up step that failed. Also the
// failure kinds the classifier looks for in an error's layers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel-records/json/record.hpp"
#include "qel-core/error.hpp"

namespace qel::records {

enum class ServiceCode : std::uint8_t { Unavailable, Mismatch, Lost, Busy, Invalid, Denied };
enum class SetupStep : std::uint8_t { Resolve, Adapter, PinRoute };

// The context text a failed set-up step wraps its error in.
std::string_view setup_step_text(SetupStep step);
// Wraps e in the step's context layer, typed so the step can be found again.
Error with_setup_step(Error e, SetupStep step);

// A service-side refusal; its display text is the text.
struct ServiceError {
  ServiceCode code;
  std::string text;
};
Error service_error(ServiceCode code, std::string text);

// A control-plane failure: a refusal with the reply's status and error body,
// or a network failure.
struct ControlError {
  struct Refused {
    std::uint16_t status = 0;
    std::string code;
    std::string message;
    std::optional<std::uint64_t> retry_after;
  };
  struct Network {
    std::string text;
  };
  std::variant<Refused, Network> value;
};

// Why the control plane ended a session.
enum class SessionEnd : std::uint8_t { PlanEnded, Replaced };
std::string_view session_end_text(SessionEnd end);

// The node turned the device's enrollment away; the text is the node's.
struct Rejected {
  std::string text;
};
// The node's refusal as an error value: displayed as the text alone.
inline Error rejected_error(const std::string& text) { return Error::typed(Rejected{text}, text); }

struct ErrorRoot {
  struct Refused {
    std::uint16_t status = 0;
    std::string code;
    std::string message;
    std::optional<std::uint64_t> retry_after;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Unreachable {
    std::string message;
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  struct PlanEnded {
    friend bool operator==(const PlanEnded&, const PlanEnded&) = default;
  };
  struct Replaced {
    friend bool operator==(const Replaced&, const Replaced&) = default;
  };
  struct Rejected {
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Service {
    ServiceCode code = ServiceCode::Unavailable;
    friend bool operator==(const Service&, const Service&) = default;
  };
  struct Other {
    friend bool operator==(const Other&, const Other&) = default;
  };
  using Body = std::variant<Refused, Unreachable, PlanEnded, Replaced, Rejected, Service, Other>;
  Body body = Other{};
  friend bool operator==(const ErrorRoot&, const ErrorRoot&) = default;
};

// One text of an error as it crosses the pipe: at most 2000 characters
// (Unicode scalar values), a longer one cut there and ended with "…", so
// no error can make a message exceed the pipe's limit.
inline constexpr std::size_t kWireTextChars = 2000;
std::string capped_error_text(std::string_view text);

struct WireError {
  static constexpr std::size_t max_chain = 16;

  std::vector<std::string> chain;
  ErrorRoot root;
  std::optional<SetupStep> setup;

  // Chain outermost first (at most 16: the first 15 and the innermost),
  // root from the first kind found among the layers, step if one is there;
  // every text, the root's too, capped.
  static WireError from_error(const Error& e);

  friend bool operator==(const WireError&, const WireError&) = default;
};

}  // namespace qel::records

namespace qel::records::json {

template <>
struct Enum<ServiceCode> {
  static constexpr std::array<std::string_view, 6> names{"unavailable", "mismatch", "lost", "busy", "invalid", "denied"};
  static constexpr EnumForms forms = EnumForms::NameOrMapOrIndex;
};

template <>
struct Enum<SetupStep> {
  static constexpr std::array<std::string_view, 3> names{"resolve", "adapter", "pin_route"};
  static constexpr EnumForms forms = EnumForms::NameOrMapOrIndex;
};

template <>
struct Record<ErrorRoot::Refused> {
  static constexpr std::string_view name = "Refused";
  static constexpr auto fields = std::tuple{
      field("status", &ErrorRoot::Refused::status),
      field("code", &ErrorRoot::Refused::code),
      field("message", &ErrorRoot::Refused::message),
      field("retry_after", &ErrorRoot::Refused::retry_after, optional),
  };
};
template <>
struct Record<ErrorRoot::Unreachable> {
  static constexpr std::string_view name = "Unreachable";
  static constexpr auto fields = std::tuple{field("message", &ErrorRoot::Unreachable::message)};
};
template <>
struct Record<ErrorRoot::Rejected> {
  static constexpr std::string_view name = "Rejected";
  static constexpr auto fields = std::tuple{field("message", &ErrorRoot::Rejected::message)};
};
template <>
struct Record<ErrorRoot::Service> {
  static constexpr std::string_view name = "Service";
  static constexpr auto fields = std::tuple{field("code", &ErrorRoot::Service::code)};
};

template <>
struct Union<ErrorRoot::Body> {
  static constexpr std::string_view name = "ErrorRoot";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 7> names{"refused", "unreachable", "plan_ended", "replaced",
                                                         "rejected", "service", "other"};
  static constexpr bool accept_index = true;
};

template <>
struct Record<WireError> {
  static constexpr std::string_view name = "WireError";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("chain", &WireError::chain),
      field("root", &WireError::root),
      field("setup", &WireError::setup, optional | tail),
  };
};

}  // namespace qel::records::json
