/*
 * Wires the two packet tasks and drive_session into a PathDrivers; the lambdas hand their shared
 * pointers on by move, and the members left unset stay empty, so they are not run.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/path_drivers.hpp"

#include "qel-client/manager/downlink.hpp"
#include "qel-client/manager/uplink.hpp"

namespace qel::client {

PathDrivers standard_path_drivers() {
  PathDrivers d;
  d.uplink = [](PathDrivers::SessionPtr s, PathDrivers::TunnelPtr t) { return uplink_task(std::move(s), std::move(t)); };
  d.downlink = [](PathDrivers::SessionPtr s, PathDrivers::TunnelPtr t) {
    return downlink_task(std::move(s), std::move(t));
  };
  d.drive = drive_session;
  return d;
}

}  // namespace qel::client
