#pragma once
// The `account` subcommand: signs the device in (e-mail and password, or
// its guest account), redeems a code when asked, reads the account and the
// node list, chooses a node and runs the account session until stopped.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-control/control_plane.hpp"
#include "qel-records/node.hpp"
#include "qel-client/run/run_host.hpp"
#include "qel-client/system/route_plan.hpp"
#include "qel-core/error.hpp"

namespace qel::client::cli {

inline constexpr std::string_view kGuestSignInText =
    "signing in as a guest (use --email for a device that belongs to an account)";
inline constexpr std::string_view kNoRoomText =
    "the account has reached its number of devices: remove one on a device that is signed in";

struct Credentials {
  std::string email;
  std::string password;  // secret
};

struct AccountRequest {
  std::string control;
  std::optional<Credentials> credentials;
  std::optional<std::string> redeem;
  std::optional<std::string> node;
  ConnectionOptions options;
  bool kill_switch = false;
  std::filesystem::path state_dir;
};

// Sign-in through the node choice, on an open client: the chosen node.
boost::asio::awaitable<Result<records::Node>> sign_in_and_choose(control::ControlPlane& control,
                                                                 const AccountRequest& request);

boost::asio::awaitable<Result<void>> account_command(RunHost& host, AccountRequest request,
                                                     control::ControlOptions control_options = {});

}  // namespace qel::client::cli
