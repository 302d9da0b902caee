#pragma once
// The thread named "signals": SIGTERM or SIGINT cancels the stop token
// ("asked to stop"); a second one ends the process at once. When the
// signals cannot be watched that counts as the first one (logged, then
// "asked to stop"); when the thread cannot be made, the system's error is
// returned.

#include <functional>

#include <boost/system/error_code.hpp>

#include "qel-core/async/cancel.hpp"
#include "qel-core/error.hpp"

namespace qel::client::service {

// Starts the thread and returns once it watches the signals (true) or
// failed to (false, logged, the token cancelled); an error when no thread
// could be started.
// install_fault replaces the installation's outcome (tests).
Result<bool> watch_stop_signals(core::CancelToken stop, std::function<boost::system::error_code()> install_fault = {});

}  // namespace qel::client::service
