#pragma once
// The account's devices, one row each, with the "This device" pill or a
// Remove button.

#include "qel-gui/screens/dialog_kit.hpp"

namespace qel::gui::screens {

// Mobile (5) for phone and tablet platforms, else Desktop (4).
int device_icon_kind(std::string_view platform);
void device_list(DialogContext const& ctx, account::ActionSlot& slot);

}  // namespace qel::gui::screens
