#pragma once
// Rows the sign-in, delete-account and redeem dialogs share: the mode
// switches, the code rows, the deletion warning and the button rows.

#include <string>

#include "qel-gui/screens/dialog_kit.hpp"

namespace qel::gui::screens {

void sign_in_mode_switch(DialogContext const& ctx, bool& use_code);
// The code field with "Send code" at the right; the button sends `email`.
void sign_in_code_row(DialogContext const& ctx, bool send_enabled, account::ActionSlot& slot, std::string const& email,
                      std::string& code);
// The primary button (also pressed by Enter in the last field) and Cancel;
// true when the primary button was pressed.
bool sign_in_buttons_row(DialogContext const& ctx, bool enabled, std::string_view caption, account::ActionSlot& slot);

void delete_warning_card(DialogContext const& ctx);
void delete_mode_switch(DialogContext const& ctx, bool& use_code);
void delete_code_row(DialogContext const& ctx, std::string& code, bool code_sent, account::ActionSlot& slot,
                     std::string const& email);
void delete_buttons_row(DialogContext const& ctx, account::DeleteAccountForm const& form, bool can_delete,
                        account::ActionSlot& slot);

void redeem_buttons_row(DialogContext const& ctx, std::string const& code, account::ActionSlot& slot);

}  // namespace qel::gui::screens
