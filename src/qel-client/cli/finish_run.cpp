/*
 * Settles the kill switch after a tunnel has ended, reading the stop token rather than the result:
 * a run that failed after a stop request still releases. The token is held by reference, so the
 * caller must keep it alive until this coroutine finishes.
 */
#include "qel-client/cli/finish_run.hpp"

#include "qel-platform/coro_warnings.hpp"

#include "qel-client/cli/shutdown_watch.hpp"
#include "qel-observe/log.hpp"

namespace qel::client::cli {

boost::asio::awaitable<Result<void>> finish_run(Result<void> result, const core::CancelToken& stop, bool kill_switch,
                                                KillSwitchEnd end) {
  if (!kill_switch) co_return result;
  if (stop.is_cancelled()) {
    auto releasing = end.release_network();
    auto released = co_await std::move(releasing);
    // A failed release is logged and does not replace the run's result.
    if (!released)
      observe::log_warn(kCliTarget, {observe::field("error", released.error())},
                        "the kill switch could not let go of the network");
    co_return result;
  }
  auto asking = end.engaged();
  if (co_await std::move(asking)) observe::log_warn(kCliTarget, "{}", kKeepsHoldingText);
  co_return result;
}

}  // namespace qel::client::cli
