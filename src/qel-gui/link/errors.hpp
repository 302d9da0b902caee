#pragma once
// The service link's failures: a ServiceError with its code for code, its
// text for people; the service's error records turned back into error
// values; the error of a reply of the wrong kind.

#include <string_view>

#include "qel-records/message.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-core/error.hpp"

namespace qel::gui {

using records::ServiceCode;
using records::ServiceError;

// Why the service cannot be used, in words ("the service is not running").
std::string_view service_problem_text(ServiceCode code);
// The connection to the service ended while no disconnect was asked for.
Error service_stopped();
Error service_lost();
// The ServiceError anywhere in the chain, or null.
const ServiceError* find_service_error(const Error& e);

// The service's chain back as layers over a typed root; a set-up step's
// text becomes a typed step layer.
Error error_from_wire(records::WireError wire);
// "the service answered unexpectedly: {}" with the reply's rendering.
Error unexpected_answer(const records::Message& reply);

}  // namespace qel::gui
