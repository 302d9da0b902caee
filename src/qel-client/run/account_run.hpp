#pragma once
// A connection with an account: the control plane admits the device to the
// chosen node (POST "/connect"), the node enrolls it, the tunnel runs; a
// node that turned the device away leads to a check of the account and a
// new admission, at most twice in quick succession. The admission is given
// back (POST "/disconnect", at most 5 s) when the run ends.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qel-client/run/connection_run.hpp"

namespace qel::client {

inline constexpr std::chrono::seconds kGiveBackLimit{5};

// The control-plane hosts' addresses (port 443), sorted, without repeats.
boost::asio::awaitable<std::vector<IpAddr>> control_plane_addresses(RunHost& host, const control::ControlPlane& control,
                                                                    bool keep);

// The whole account run, the admission given back included.
boost::asio::awaitable<Result<void>> run_account(RunHost& host, const EnrollFn& enroll, RunRequest& request,
                                                 RunTarget::Account target);

}  // namespace qel::client
