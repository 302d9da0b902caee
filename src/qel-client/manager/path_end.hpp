#pragma once
// How one established path ends, and the main loop that decides it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "qel-records/status.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/error.hpp"
#include "qel-transport/errors.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::client {

struct SessionRecord;

namespace path_end {
// The stop token was cancelled.
struct Shutdown {};
// The path is gone; the session reconnects.
struct Lost {
  records::DisconnectReason reason = records::DisconnectReason::Other;
  std::string detail;
};
// The node closed the transport with close code Superseded.
struct Superseded {};
// The packet side broke; the session cannot go on.
struct Failed {
  Error error;
};
}  // namespace path_end

using PathEnd = std::variant<path_end::Shutdown, path_end::Lost, path_end::Superseded, path_end::Failed>;

// What the packet tasks end with: the uplink with the adapter's read error,
// the downlink with the transport error that ended the tunnel's datagrams.
using UplinkHandle = core::JoinHandle<Error>;
using DownlinkHandle = core::JoinHandle<transport::TransportError>;

// The main loop of one established path; the only reader of the control
// channel while it runs. Polls the two packet tasks, never aborts them.
boost::asio::awaitable<PathEnd> drive_session(std::shared_ptr<SessionRecord> session,
                                              std::shared_ptr<transport::Tunnel> tunnel,
                                              transport::ControlChannel& control, core::CancelToken stop,
                                              const UplinkHandle& uplink, const DownlinkHandle& downlink);

// The tasks of one established path, as run_session starts them. Filled by
// whoever builds the session record with the real tasks; tests put in their
// own. Empty `bonding` or `apply_name_servers`: not run.
struct PathDrivers {
  using SessionPtr = std::shared_ptr<SessionRecord>;
  using TunnelPtr = std::shared_ptr<transport::Tunnel>;
  // Adapter to tunnel; ends only with the adapter's read error.
  std::function<boost::asio::awaitable<Error>(SessionPtr, TunnelPtr)> uplink;
  // Tunnel to adapter; ends with the error that ended the tunnel's datagrams.
  std::function<boost::asio::awaitable<transport::TransportError>(SessionPtr, TunnelPtr)> downlink;
  // drive_session or a stand-in.
  std::function<boost::asio::awaitable<PathEnd>(SessionPtr, TunnelPtr, transport::ControlChannel&, core::CancelToken,
                                                const UplinkHandle&, const DownlinkHandle&)>
      drive;
  // The bonding controller: runs until `token` is cancelled.
  std::function<boost::asio::awaitable<void>(SessionPtr, core::CancelToken token, std::array<std::uint8_t, 16>)>
      bonding;
  // Applies the chosen name servers at path start (synchronous).
  std::function<void(SessionRecord&)> apply_name_servers;
};

}  // namespace qel::client
