/*
 * Finds out whether the control plane answers and, if not, whether its host name still resolves.
 * check_control_plane_reach makes a limited number of header-only requests and looks the name up
 * on the worker pool only after all of them fail. The two wrappers differ only in the delay before
 * the check, and both hold the shared control plane while it runs.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-gui/account/reach.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include "qel-control/control_plane.hpp"
#include "qel-control/http_client.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/ip.hpp"

namespace qel::gui {

namespace asio = boost::asio;

bool system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const bool ok = ::getaddrinfo(host.c_str(), "443", &hints, &list) == 0 && list != nullptr;
  if (list) ::freeaddrinfo(list);
  return ok;
}

asio::awaitable<ControlPlaneReach> check_control_plane_reach(control::ControlPlane& control, ReachOptions options) {
  core::Clock& clock = *control.options().clock;
  const auto& addresses = control.addresses();
  for (int attempt = 0; attempt < kReachAttempts; ++attempt) {
    auto client = control.renew_client();
    control::HttpRequest request;
    // The index is read again for each attempt and wrapped to the list size, so index 4 of 3
    // addresses means entry 1. The list must not be empty.
    request.url = addresses[control.address_in_use() % addresses.size()] + "/v1/downloads";
    request.head_only = true;
    auto sending = core::with_timeout(clock, kReachAttemptLimit, client->send(std::move(request)));
    auto sent = co_await std::move(sending);
    // A reply ends the check at once; its HTTP status is not looked at here.
    if (sent && *sent) co_return ControlPlaneReach{true, true};
  }
  const auto parts = control::parse_url(addresses[control.address_in_use() % addresses.size()]);
  // Without a host name, as with a literal IP address, there is nothing to look up, so the second
  // flag stays true.
  if (!parts || parts->host.empty() || IpAddr::parse(parts->host)) co_return ControlPlaneReach{false, true};
  auto looking = options.pool->run([lookup = options.lookup, host = parts->host] { return lookup(host); });
  auto bounded = core::with_timeout(clock, kReachLookupLimit, std::move(looking));
  auto looked = co_await std::move(bounded);
  // The three tests cover the time limit, the pool run and the lookup's own answer.
  co_return ControlPlaneReach{false, looked && *looked && **looked};
}

asio::awaitable<ControlPlaneReach> reach_check_after_delay(std::shared_ptr<control::ControlPlane> control,
                                                           ReachOptions options) {
  auto waiting = core::sleep_for(*control->options().clock, kReachDelay);
  co_await std::move(waiting);
  auto checking = check_control_plane_reach(*control, std::move(options));
  co_return co_await std::move(checking);
}

asio::awaitable<ControlPlaneReach> reach_check_now(std::shared_ptr<control::ControlPlane> control,
                                                   ReachOptions options) {
  auto checking = check_control_plane_reach(*control, std::move(options));
  co_return co_await std::move(checking);
}

}  // namespace qel::gui
