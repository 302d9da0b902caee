#pragma once
// The profile dialog's three cards (nickname, e-mail, password) and its
// Back button.

#include "qel-gui/screens/dialog_kit.hpp"

namespace qel::gui::screens {

void nickname_card(DialogContext const& ctx, account::ProfileForm& form, account::ActionSlot& slot);
void email_card(DialogContext const& ctx, account::ProfileForm& form, account::ActionSlot& slot);
void password_card(DialogContext const& ctx, account::ProfileForm& form, account::ActionSlot& slot);
void profile_back_button(DialogContext const& ctx, account::ActionSlot& slot);

// The fixed sample address shown in the new-address field.
inline constexpr char const* sample_email = "name@example.com";

}  // namespace qel::gui::screens
