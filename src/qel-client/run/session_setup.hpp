#pragma once
// The session record of one tunnel, made from its settings, its adapter and
// its host side: what the bring-up hands run_session.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "qel-client/config/tunnel_settings.hpp"
#include "qel-client/manager/session.hpp"

namespace qel::client {

struct SessionParts {
  std::shared_ptr<platform::TunnelAdapter> adapter;
  std::shared_ptr<HostIntegration> host;
  std::shared_ptr<TunnelOpener> opener;  // null: the transports' selector
  // The run's channels, shared with whoever steers it.
  SteerChannels steering;
  std::optional<ReadmitFn> readmit;
  // Null: the real packet tasks and main loop.
  std::function<PathDrivers(const boost::asio::any_io_executor&)> drivers;
  core::Clock* clock = &core::system_clock();
  // None: the downlink runs beside the uplink.
  boost::asio::any_io_executor downlink;
};

// Fails only when the transports' client configuration cannot be made
// from the settings.
Result<std::shared_ptr<SessionRecord>> make_session_record(const TunnelSettings& settings, SessionParts parts,
                                                           const boost::asio::any_io_executor& ex);

// The real packet tasks and main loop, with the name servers started from
// the path as the node pushes them.
PathDrivers session_drivers(const boost::asio::any_io_executor& ex);

}  // namespace qel::client
