#pragma once
// The end of every tunnel the command line runs in its own process: a
// requested stop lets the kill switch go; a tunnel that ended by itself
// leaves it holding (and says how to let go). The run's result passes
// through unchanged.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/cancel.hpp"
#include "qel-core/error.hpp"

namespace qel::client::cli {

inline constexpr std::string_view kKeepsHoldingText =
    "the client ended without being stopped: the kill switch keeps holding the network (qel-client "
    "release-kill-switch lets go)";

// What the end asks of the kill switch.
struct KillSwitchEnd {
  std::function<boost::asio::awaitable<Result<void>>()> release_network;
  // Whether filters of the kill switch are installed.
  std::function<boost::asio::awaitable<bool>()> engaged;
};

// Takes `end` by value: callers pass a temporary, and the coroutine runs
// after the statement that made it.
boost::asio::awaitable<Result<void>> finish_run(Result<void> result, const core::CancelToken& stop, bool kill_switch,
                                                KillSwitchEnd end);

}  // namespace qel::client::cli
