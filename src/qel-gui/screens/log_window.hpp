#pragma once
// The Log window: the program's recent log lines, with Copy.

#include <string>
#include <vector>

#include "qel-gui/app/app.hpp"

namespace qel::gui::screens {

void log_window(app::App& app);

// The text Copy puts on the clipboard: lines joined by line feeds.
std::string log_copy_text(std::vector<std::string> const& lines);

}  // namespace qel::gui::screens
