/*
 * Turns the first stop signal into a cancelled token. Registration happens synchronously, so a
 * failure reaches the caller before any task exists; a detached coroutine then waits for one
 * signal, cancels the token and removes the handlers. Whoever holds the token sees the stop
 * through it.
 */
#include "qel-client/cli/shutdown_watch.hpp"

#include "qel-platform/coro_warnings.hpp"

#include <array>
#include <csignal>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qel-core/fs.hpp"
#include "qel-observe/log.hpp"

namespace qel::client::cli {

namespace asio = boost::asio;

namespace {

constexpr std::array<int, 4> kStopSignals = {SIGQUIT, SIGHUP, SIGTERM, SIGINT};

asio::awaitable<void> wait_for_shutdown(std::shared_ptr<asio::signal_set> signals, core::CancelToken token) {
  boost::system::error_code ec;
  int number = 0;
  // as_tuple delivers the error as a value, so a cancelled wait ends the task quietly instead of
  // throwing.
  std::tie(ec, number) = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the set went away with the runtime
  // sigabbrev_np gives the name without its prefix, such as TERM for SIGTERM, and null for an
  // unknown number, hence the fallback.
  observe::log_info(kCliTarget, {observe::field("signal", sigabbrev_np(number) ? sigabbrev_np(number) : "?")},
                    "shutdown requested");
  token.cancel();
  // The default dispositions come back: a second signal ends the program.
  signals->clear(ec);
}

}  // namespace

std::span<const int> stop_signals() { return kStopSignals; }

Result<core::CancelToken> spawn_shutdown_watch(
    const asio::any_io_executor& ex,
    std::function<boost::system::error_code(const AddSignal& real, int signal_number)> wrap) {
  auto signals = std::make_shared<asio::signal_set>(ex);
  AddSignal real = [&signals](int number) {
    boost::system::error_code ec;
    signals->add(number, ec);
    return ec;
  };
  for (int number : kStopSignals) {
    auto ec = wrap ? wrap(real, number) : real(number);
    if (!ec) continue;
    if (number == SIGINT) {
      // The run goes on without Ctrl-C; the other signals still stop it.
      observe::log_warn(kCliTarget, {observe::field("error", core::io_error(ec).display())},
                        "could not listen for SIGINT: Ctrl-C will not stop the run");
      continue;
    }
    // Signals added before the refused one are removed: if SIGTERM fails, SIGQUIT and SIGHUP are
    // let go again.
    boost::system::error_code ignored;
    signals->clear(ignored);
    return fail(core::io_error(ec));
  }
  core::CancelToken token;
  // The task's shared_ptr keeps the signal set alive after this function returns. A signal
  // arriving before the task first waits is queued by the set.
  asio::co_spawn(ex, wait_for_shutdown(signals, token), asio::detached);
  return token;
}

}  // namespace qel::client::cli
