#pragma once
// The release check: GET "/version?platform=<this build's platform>", kept
// only when newer than this program.

#include <boost/asio/awaitable.hpp>

#include "qel-gui/account/event.hpp"

namespace qel::gui {

// Forced, or this program is below the release's minimum version.
bool is_required(const Release& r);

// Every failure is no release, marked failed, so that it does not read as
// being up to date.
boost::asio::awaitable<AccountEvent> fetch_release(control::ControlPlane& control);
boost::asio::awaitable<void> release_check_task(AccountTaskContext ctx);

}  // namespace qel::gui
