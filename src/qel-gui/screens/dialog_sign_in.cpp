// The sign-in and redeem dialogs.

#include "qel-gui/screens/dialog_panels.hpp"
#include "qel-gui/screens/dialog_pieces.hpp"

namespace qel::gui::screens {

using kit::TextId;

// Builds the sign-in form for either a password or a mailed code, then turns a press of the
// primary button into one SignIn action.
void sign_in_panel(DialogContext const& ctx, account::SignInForm& form, account::ActionSlot& slot) {
  begin_panel(360);
  heading_text(ctx, ctx.tr(TextId::dlg_sign_in_heading));
  // Drawn before use_code is read, so a switch shows the other fields in the same frame.
  sign_in_mode_switch(ctx, form.use_code);
  text_field("##email", form.email, ctx.tr(TextId::dlg_email_hint), 0);
  // Taken after the field was drawn, so it holds this frame's typing; the same trimmed address
  // serves both the code request and the sign-in.
  std::string const address(trimmed(form.email));
  bool const can_send = !address.empty() && !ctx.busy;
  bool enabled = false;
  std::string_view caption;
  if (form.use_code) {
    sign_in_code_row(ctx, can_send, slot, address, form.code);
    if (form.code_sent) muted_text(ctx.tr(TextId::dlg_code_sent_valid));
    text_field("##new-password", form.new_password, ctx.tr(TextId::dlg_new_password_optional), 0, true);
    enabled = can_send && !trimmed(form.code).empty();
    caption = ctx.tr(TextId::dlg_sign_in_register);
  } else {
    text_field("##password", form.password, ctx.tr(TextId::dlg_password), 0, true);
    muted_text(ctx.tr(TextId::dlg_forgot_password));
    // Tested untrimmed, unlike the code: a password of spaces counts as one.
    enabled = can_send && !form.password.empty();
    caption = ctx.tr(TextId::sign_in);
  }
  if (ctx.is_guest()) muted_text(ctx.tr(TextId::dlg_guest_plan_moves));
  error_line(ctx, false);
  space(8);
  if (sign_in_buttons_row(ctx, enabled, caption, slot)) {
    account::action::SignIn a{address, {}};
    if (form.use_code) {
      // An empty field leaves this unset, which tells "no new password" apart from an empty one.
      std::optional<std::string> fresh;
      if (!form.new_password.empty()) fresh = form.new_password;
      a.secret = CodeSecret{std::string(trimmed(form.code)), std::move(fresh)};
    } else {
      a.secret = PasswordSecret{form.password};
    }
    slot.write(std::move(a));
  }
  end_panel();
}

void redeem_panel(DialogContext const& ctx, account::RedeemForm& form, account::ActionSlot& slot) {
  begin_panel(340);
  heading_text(ctx, ctx.tr(TextId::dlg_redeem_a_code));
  text_field("##redeem-code", form.code, ctx.tr(TextId::dlg_redeem_code_hint), 0);
  // True asks for the redeem wording of the error; sign-in passes false.
  error_line(ctx, true);
  space(8);
  redeem_buttons_row(ctx, form.code, slot);
  end_panel();
}

}  // namespace qel::gui::screens
