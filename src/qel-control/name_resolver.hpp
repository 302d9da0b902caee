#pragma once
// The process-wide name resolver of control-plane requests: set once (the
// service sets its resolver with remembered addresses at start); clients
// built afterwards resolve host names through it. Other processes leave it
// empty and use the system resolver.

#include "qel-control/http_client.hpp"

namespace qel::control {

// False when the slot was already filled (the resolver is then dropped).
bool set_control_resolver(HostResolver resolver);
// A copy of the resolver, or an empty one.
HostResolver control_resolver();

}  // namespace qel::control
