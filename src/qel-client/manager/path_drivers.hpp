#pragma once
// The real tasks of an established path, as run_session starts them.

#include "qel-client/manager/path_end.hpp"

namespace qel::client {

// The uplink, the downlink and the main loop; no bonding controller, and the
// name servers as the bring-up applies them.
PathDrivers standard_path_drivers();

}  // namespace qel::client
