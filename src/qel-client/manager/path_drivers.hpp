#pragma once
// The real tasks of an established path, as run_session starts them.

#include "qel-client/manager/path_end.hpp"

namespace qel::client {

// The uplink, the downlink, the main loop and the bonding controller; the
// name servers as the bring-up applies them.
PathDrivers standard_path_drivers();

}  // namespace qel::client
