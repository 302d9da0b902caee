#pragma once
// The open account dialog with what the user typed into it, and the one
// action a dialog asks for in a frame.

#include <optional>
#include <string>
#include <variant>

namespace qel::gui::account {

struct SignInForm {
  std::string email, password, code, new_password;
  bool use_code = false;
  bool code_sent = false;
};

struct DeleteAccountForm {
  std::string password, code;
  bool use_code = false;
  bool code_sent = false;
  bool confirmed = false;
};

struct RedeemForm {
  std::string code;
};

struct ProfileForm {
  std::string nickname, email, email_code, current_password, new_password;
  std::optional<std::string> saved;  // "nickname", "email" or "password"
  bool code_sent = false;
};

namespace dialog {
struct None {};
struct DeleteAccount { DeleteAccountForm form; };
struct SignIn { SignInForm form; };
struct Redeem { RedeemForm form; };
struct Profile { ProfileForm form; };
struct Account {};
}  // namespace dialog

using Dialog = std::variant<dialog::None, dialog::DeleteAccount, dialog::SignIn, dialog::Redeem, dialog::Profile,
                            dialog::Account>;

namespace action {
struct Close {};
struct Open { Dialog dialog; };
struct OpenPurchase { std::string url; };
struct SendCode { std::string email; };
struct PasswordCredential { std::string password; };
struct CodeCredential { std::string code; std::optional<std::string> new_password; };
struct SignIn { std::string email; std::variant<PasswordCredential, CodeCredential> credential; };
struct Redeem { std::string code; };
struct SaveNickname { std::string nickname; };
struct BindEmail { std::string email, code; };
struct SetPassword { std::string new_password; std::optional<std::string> current; };
struct RemoveDevice { std::string device_id; };
struct SignOut {};
struct ClaimDaily {};
struct DeleteAccount { std::optional<std::string> password, code; };
}  // namespace action

using DialogAction = std::variant<action::Close, action::Open, action::OpenPurchase, action::SendCode, action::SignIn,
                                  action::Redeem, action::SaveNickname, action::BindEmail, action::SetPassword,
                                  action::RemoveDevice, action::SignOut, action::ClaimDaily, action::DeleteAccount>;

// Empty at the start of a frame; a later write replaces an earlier one.
using ActionSlot = std::optional<DialogAction>;

// The value the host gives the busy flag when it carries an action out.
bool busy_after(DialogAction const& a);

}  // namespace qel::gui::account
