#pragma once
// The proof that this device holds its key, put into a sign-in request: the
// control plane's challenge signed, or, where it has no challenge, a
// time-stamped proof. Used by the command line and the desktop program.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel-control/control_plane.hpp"
#include "qel-core/error.hpp"

namespace qel::control {

// The platform name the control plane is told.
inline constexpr std::string_view kPlatformName = "linux";

// {"name", "nonce", "platform", "public_key", "signature"}, in that order.
boost::asio::awaitable<Result<nlohmann::json>> prove_device(ControlPlane& control);

// Whether a failed challenge means the control plane has none.
bool challenge_missing(const Error& error);

}  // namespace qel::control
