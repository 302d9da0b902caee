/*
 * Fills new dialog forms from the account record and sorts panel requests into those that make the
 * dialog busy and those that do not.
 */
#include "qel-gui/account/dialog.hpp"

namespace qel::gui::account {

DeleteAccountForm delete_account_form(const records::Me& me) {
  DeleteAccountForm f;
  f.use_code = !me.has_password;
  return f;
}

ProfileForm profile_form(const records::Me& me) {
  ProfileForm f;
  f.nickname = me.nickname;
  f.email = me.user.email.value_or("");
  return f;
}

bool busy_while(const DialogAction& a) {
  // A new DialogAction alternative counts as busy unless it is listed here.
  return !std::holds_alternative<action::Close>(a) && !std::holds_alternative<action::Open>(a) &&
         !std::holds_alternative<action::OpenPurchase>(a) && !std::holds_alternative<action::ClaimDaily>(a);
}

}  // namespace qel::gui::account
