#pragma once
// The left panel's content with an account: the "Nodes" header with
// Refresh, the search field and the node list in a scroll area. It carries
// out what the list reports in the same frame and keeps favorites.txt.

#include "qel-gui/app/app.hpp"

namespace qel::gui::screens {

// Draws into the current window across its available size.
void node_panel(app::App& app);

}  // namespace qel::gui::screens
