/*
 * An address is checked for its scheme and for control bytes before the platform's opener gets it.
 */
#include "qel-gui/shell/open_url.hpp"

#include "qel-observe/log.hpp"

namespace qel::gui::shell {

bool url_may_open(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  for (char c : url) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

void open_url(platform::DesktopPlatform& platform, std::string_view url) {
  if (!url_may_open(url)) return;
  auto started = platform.shell_open(std::string(url));
  if (!started) {
    observe::log_error("qel_gui", {observe::Field{"error", started.error().display()}}, "the browser could not be opened");
  }
}

}  // namespace qel::gui::shell
