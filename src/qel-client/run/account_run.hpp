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

// Tells the node that the control plane admitted the device.
inline constexpr std::string_view kAccountMarker = "account";
inline constexpr std::chrono::seconds kGiveBackLimit{5};

// The node as a link: its host and port, its pin (URL-safe Base64 of 32
// bytes), its sni and the account marker. Error: "node {} has no valid key pin".
Result<Link> node_link(const Node& node);

// The control-plane hosts' addresses (port 443), sorted, without repeats.
boost::asio::awaitable<std::vector<IpAddr>> control_plane_addresses(RunHost& host, const ControlPlane& control,
                                                                    bool keep);

// The whole account run, the admission given back included.
boost::asio::awaitable<Result<void>> run_account(RunHost& host, const EnrollFn& enroll, RunRequest& request,
                                                 RunTarget::Account target);

}  // namespace qel::client
