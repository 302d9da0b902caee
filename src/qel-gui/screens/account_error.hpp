#pragma once
// The line under an account dialog panel: the last dialog action's error in
// the error colour, then a spinner while an action runs.

#include "qel-gui/account/state.hpp"

namespace qel::gui::screens {

void show_account_error(account::AccountState const& account, int language, bool redeem_wording);

}  // namespace qel::gui::screens
