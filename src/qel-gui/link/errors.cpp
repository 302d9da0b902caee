/*
 * Turns service failures into words and error values. The main path is error_from_wire: it builds
 * a typed root from the wire record, then wraps the chain's texts around it from the inside out,
 * so find_service_error can later search the result as it does a local error.
 */
#include "qel-gui/link/errors.hpp"

#include <fmt/format.h>

#include "qel-control/request.hpp"
#include "qel-records/run_errors.hpp"
#include "qel-records/debug_text.hpp"

namespace qel::gui {

std::string_view service_problem_text(ServiceCode code) {
  switch (code) {
    case ServiceCode::Unavailable: return "the service is not running";
    case ServiceCode::Mismatch: return "the service is of another version";
    case ServiceCode::Lost: return "the service stopped";
    case ServiceCode::Busy: return "another connection is running";
    case ServiceCode::Invalid: return "the request was not valid";
    case ServiceCode::Denied: return "the service refused this user";
  }
  // Reached only by a value outside the enumerators, such as one cast from a stored number.
  return "the service cannot be used";
}

Error service_stopped() { return records::service_error(ServiceCode::Lost, "the service stopped"); }
Error service_lost() { return records::service_error(ServiceCode::Lost, "the connection to the service ended"); }

const ServiceError* find_service_error(const Error& e) { return e.find<ServiceError>(); }

namespace {

// The innermost text is used only for a service error and for the untyped fallback; the other
// kinds are built from their own fields or from their type alone.
Error root_from_wire(records::ErrorRoot::Body root, std::string innermost) {
  using R = records::ErrorRoot;
  return std::visit(
      [&](auto& r) -> Error {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, R::Refused>) {
          return control::control_error(records::ControlError{
              records::ControlError::Refused{r.status, std::move(r.code), std::move(r.message), r.retry_after}});
        } else if constexpr (std::is_same_v<T, R::Unreachable>) {
          return control::control_error(records::ControlError{records::ControlError::Network{std::move(r.message)}});
        } else if constexpr (std::is_same_v<T, R::PlanEnded>) {
          return records::session_end_error(records::SessionEnd::PlanEnded);
        } else if constexpr (std::is_same_v<T, R::Replaced>) {
          return records::session_end_error(records::SessionEnd::Replaced);
        } else if constexpr (std::is_same_v<T, R::Rejected>) {
          return records::rejected_error(r.message);
        } else if constexpr (std::is_same_v<T, R::Service>) {
          return records::service_error(r.code, std::move(innermost));
        } else {
          return Error(std::move(innermost));
        }
      },
      root);
}

}  // namespace

Error error_from_wire(records::WireError wire) {
  std::string innermost;
  // The chain runs from outermost to innermost, so its last text belongs to the root. For {"a",
  // "b", "c"}, "c" goes to the root, then "b" and "a" are wrapped around it in that order. An
  // empty chain leaves the root text empty.
  if (!wire.chain.empty()) {
    innermost = std::move(wire.chain.back());
    wire.chain.pop_back();
  }
  Error e = root_from_wire(std::move(wire.root.body), std::move(innermost));
  // The step's own text in the chain becomes its typed layer, once.
  const bool has_step = wire.setup.has_value();
  // The fallback value is never applied: without a step, placed starts out true and both uses
  // below are skipped.
  const records::SetupStep step = wire.setup.value_or(records::SetupStep::Resolve);
  bool placed = !has_step;
  for (auto it = wire.chain.rbegin(); it != wire.chain.rend(); ++it) {
    // Walking from the inside, the innermost matching text becomes the typed layer; a further
    // equal text stays plain context.
    if (!placed && *it == records::setup_step_text(step)) {
      e = records::with_setup_step(std::move(e), step);
      placed = true;
    } else {
      e = std::move(e).context(std::move(*it));
    }
  }
  // No remaining text matched, which also happens when the step's text was the last in the chain
  // and went to the root. The step then becomes the outermost layer, so it is not lost.
  if (!placed) e = records::with_setup_step(std::move(e), step);
  return e;
}

Error unexpected_answer(const records::Message& reply) {
  return Error(fmt::format("the service answered unexpectedly: {}", records::render_text(reply)));
}

}  // namespace qel::gui
