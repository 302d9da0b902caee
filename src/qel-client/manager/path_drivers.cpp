#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/path_drivers.hpp"

#include "qel-client/manager/bonding.hpp"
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
  d.bonding = [](PathDrivers::SessionPtr s, core::CancelToken token, std::array<std::uint8_t, 16> id) {
    return bonding_controller(std::move(s), std::move(token), id);
  };
  return d;
}

}  // namespace qel::client
