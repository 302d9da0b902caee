/*
 * Asks the kill switch steps to open the way to one server and its addresses, and turns the
 * outcome into a log line. A failure is only a warning, so the caller goes on to connect either
 * way.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/system/server_past.hpp"

#include "qel-observe/log.hpp"

namespace qel::client {

boost::asio::awaitable<void> let_server_past(KillSwitchSteps& steps, SocketAddr server, std::vector<IpAddr> addresses) {
  auto widening = steps.widen_for_server(server, std::move(addresses));
  auto widened = co_await std::move(widening);
  if (!widened) {
    observe::log_warn(kSystemTarget,
                      {observe::Field{"server", server.to_string()}, observe::Field{"error", widened.error().display()}},
                      "the kill switch could not let the server past; connecting may fail");
    co_return;
  }
  // Other successful outcomes are not logged, as nothing was newly opened.
  if (*widened == Widening::Done)
    observe::log_info(kSystemTarget, {observe::Field{"server", server.to_string()}},
                      "the kill switch holds the network: the server is let past it");
}

}  // namespace qel::client
