#pragma once
// The stop of an in-process subcommand: SIGINT, SIGQUIT, SIGHUP and SIGTERM
// (Ctrl-C, Ctrl-Break, the terminal closing, system shutdown) cancel one
// token, once. After the first, the listeners are gone and the default
// dispositions are back, so a second signal ends the program at once.

#include <functional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "qel-core/async/cancel.hpp"
#include "qel-core/error.hpp"

namespace qel::client::cli {

inline constexpr std::string_view kCliTarget = "qel_client";

// Registers one signal with the watch's signal set; tests put a failing one
// in its place.
using AddSignal = std::function<boost::system::error_code(int signal_number)>;
// The signals in the order they are registered: SIGQUIT, SIGHUP, SIGTERM,
// then SIGINT. A failure to listen for one of the first three is the
// error returned (nothing is left registered); a failure for SIGINT is
// logged and the watch runs without it.
std::span<const int> stop_signals();

// Spawns the watch task on ex and returns its token. `wrap` may replace the
// registration of each signal (for tests); by default the set's own is used.
Result<core::CancelToken> spawn_shutdown_watch(
    const boost::asio::any_io_executor& ex,
    std::function<boost::system::error_code(const AddSignal& real, int signal_number)> wrap = {});

}  // namespace qel::client::cli
