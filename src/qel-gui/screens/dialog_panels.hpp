#pragma once
// The bodies of the five account dialogs. Each edits its form in place and
// writes at most the one action of this frame into the slot.

#include "qel-gui/screens/dialog_kit.hpp"

namespace qel::gui::screens {

void sign_in_panel(DialogContext const& ctx, account::SignInForm& form, account::ActionSlot& slot);
void redeem_panel(DialogContext const& ctx, account::RedeemForm& form, account::ActionSlot& slot);
void account_dialog_panel(DialogContext const& ctx, account::ActionSlot& slot);
void profile_panel(DialogContext const& ctx, account::ProfileForm& form, account::ActionSlot& slot);
void delete_account_panel(DialogContext const& ctx, account::DeleteAccountForm& form, account::ActionSlot& slot);

// The account dialog's scroll height for the window's inner height.
float account_scroll_height(std::optional<float> window_inner_height);

}  // namespace qel::gui::screens
