#pragma once
// The open account dialog with what the user has typed into it, and what a
// dialog panel asks its host for in one frame. Plain values: the host
// carries the action out, the account state machine changes the dialog
// when results arrive.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "qel-records/account.hpp"

namespace qel::gui {

// How an e-mail sign-in proves itself.
struct PasswordSecret { std::string password; };
struct CodeSecret { std::string code; std::optional<std::string> new_password; };
using SignInSecret = std::variant<PasswordSecret, CodeSecret>;

namespace account {

struct SignInForm {
  std::string email;
  std::string password;
  std::string code;
  std::string new_password;
  bool use_code = false;
  bool code_sent = false;  // the last code request succeeded
  friend bool operator==(const SignInForm&, const SignInForm&) = default;
};

struct DeleteAccountForm {
  std::string password;
  std::string code;
  bool use_code = false;
  bool code_sent = false;
  bool confirmed = false;  // "cannot be restored" is ticked
  friend bool operator==(const DeleteAccountForm&, const DeleteAccountForm&) = default;
};

struct RedeemForm {
  std::string code;
  friend bool operator==(const RedeemForm&, const RedeemForm&) = default;
};

struct ProfileForm {
  std::string nickname;
  std::string email;
  std::string email_code;
  std::string current_password;
  std::string new_password;
  std::optional<std::string> saved;  // "nickname", "email" or "password"
  bool code_sent = false;
  friend bool operator==(const ProfileForm&, const ProfileForm&) = default;
};

struct NoDialog {
  friend bool operator==(const NoDialog&, const NoDialog&) = default;
};
struct AccountDialog {
  friend bool operator==(const AccountDialog&, const AccountDialog&) = default;
};

// At most one dialog is open; its form lives exactly as long as it does.
using Dialog = std::variant<NoDialog, DeleteAccountForm, SignInForm, RedeemForm, ProfileForm, AccountDialog>;

// New forms as the dialogs open them.
DeleteAccountForm delete_account_form(const records::Me& me);  // code mode without a password
ProfileForm profile_form(const records::Me& me);

namespace action {
struct Close {};
struct Open { Dialog dialog; };
struct OpenPurchase { std::string url; };
struct SendCode { std::string email; };
struct SignIn { std::string email; SignInSecret secret; };
struct Redeem { std::string code; };
struct SaveNickname { std::string nickname; };
struct BindEmail { std::string email; std::string code; };
struct SetPassword { std::string new_password; std::optional<std::string> current_password; };
struct RemoveDevice { std::string device_id; };
struct SignOut {};
struct ClaimDaily {};
struct DeleteAccount { std::optional<std::string> password; std::optional<std::string> code; };
}  // namespace action

using DialogAction =
    std::variant<action::Close, action::Open, action::OpenPurchase, action::SendCode, action::SignIn, action::Redeem,
                 action::SaveNickname, action::BindEmail, action::SetPassword, action::RemoveDevice,
                 action::SignOut, action::ClaimDaily, action::DeleteAccount>;

// What dialog_busy becomes when the host carries the action out.
bool busy_while(const DialogAction& a);

// A panel's request for this frame: empty at the start of each frame; a
// later write in the same frame replaces an earlier one.
struct ActionSlot {
  std::optional<DialogAction> action;
  void write(DialogAction a) { action = std::move(a); }
  std::optional<DialogAction> take() { return std::exchange(action, std::nullopt); }
};

}  // namespace account
}  // namespace qel::gui
