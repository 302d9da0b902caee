#pragma once
// Opening a web address in the user's browser, never waiting for it.

#include <string_view>

#include "qel-gui/platform/desktop_platform.hpp"

namespace qel::gui::shell {

// Accepted: starts exactly with "https://" or "http://" and holds no
// control character (an address from the control plane could smuggle line
// breaks or escapes to the opener).
bool url_may_open(std::string_view url);

// Refused addresses are ignored silently; a failed start logs "the browser
// could not be opened".
void open_url(platform::DesktopPlatform& platform, std::string_view url);

}  // namespace qel::gui::shell
