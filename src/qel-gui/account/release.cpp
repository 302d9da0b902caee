/*
 * Asks the control plane for this platform's release and passes the answer on as one event, which
 * tells a newer release, no newer release and a failed check apart.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-gui/account/release.hpp"

#include <fmt/format.h>

#include "qel-control/control_plane.hpp"
#include "qel-control/request.hpp"
#include "qel-gui/connection/telemetry.hpp"
#include "qel-gui/connection/version.hpp"

namespace qel::gui {

namespace asio = boost::asio;

// A release without a minimum version is required only when it is forced.
bool is_required(const Release& r) {
  return r.force || (r.min_version && compare_versions(*r.min_version, control::kClientVersion));
}

asio::awaitable<AccountEvent> fetch_release(control::ControlPlane& control) {
  auto asking = control::control_request<Release>(control, control::HttpMethod::Get,
                                                  fmt::format("/version?platform={}", kPlatform));
  auto release = co_await std::move(asking);
  // The second value marks the failure; below, it is left out when the answer merely holds nothing
  // newer.
  if (!release) co_return event::ReleaseChecked{std::nullopt, true};
  if (compare_versions(release->version, control::kClientVersion)) co_return event::ReleaseChecked{std::move(*release)};
  co_return event::ReleaseChecked{std::nullopt};
}

asio::awaitable<void> release_check_task(AccountTaskContext ctx) {
  // The context is a by-value parameter, so it lives in the coroutine frame and keeps the control
  // plane alive across the wait.
  auto fetching = fetch_release(*ctx.control);
  auto e = co_await std::move(fetching);
  finish_task(ctx, std::move(e));
}

}  // namespace qel::gui
