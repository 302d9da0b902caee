#pragma once
// The plan card of the account view: the plan or its absence, and the ways
// of getting time (daily free time, redeem, buy or renew).

#include "qel-gui/screens/dialog_kit.hpp"

namespace qel::gui::screens {

void plan_card(DialogContext const& ctx, std::size_t online_count, account::ActionSlot& slot);

}  // namespace qel::gui::screens
