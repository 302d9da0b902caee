#include "qel-gui/screens/node_panel.hpp"

namespace qel::gui::screens {

void node_panel(app::App&) {}

}  // namespace qel::gui::screens
