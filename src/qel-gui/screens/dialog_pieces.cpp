/*
 * Draws rows that the account dialogs are put together from; fields and mode switches edit the
 * caller's form in place. A pressed button puts an action into the slot and nothing is sent from
 * here. The sign-in primary button differs: it only reports its press, and the caller builds the
 * action.
 */
#include "qel-gui/screens/dialog_pieces.hpp"

#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::screens {

using kit::TextId;

void sign_in_mode_switch(DialogContext const& ctx, bool& use_code) {
  mode_switch("sign-in-mode", use_code, ctx.tr(TextId::dlg_password), ctx.tr(TextId::dlg_code_register));
}

void sign_in_code_row(DialogContext const& ctx, bool send_enabled, account::ActionSlot& slot, std::string const& email,
                      std::string& code) {
  std::string_view const send = ctx.tr(TextId::dlg_sign_in_send_code);
  ButtonOptions const o{.enabled = send_enabled};
  // The button is measured first, with the options it is drawn with, and the field gets the rest:
  // a content width of 300 and a button of 90 leave 300 - 90 - 8 = 202.
  float const bw = button_size(send, o).x;
  text_field("##code", code, ctx.tr(TextId::dlg_code_hint), content_width() - bw - 8);
  ImGui::SameLine(0, 8);
  if (button("send-code", send, o)) slot.write(account::action::SendCode{email});
}

bool sign_in_buttons_row(DialogContext const& ctx, bool enabled, std::string_view caption, account::ActionSlot& slot) {
  bool const clicked =
      button("primary", caption, {.look = ButtonLook::primary, .enabled = enabled, .takes_enter = true});
  ImGui::SameLine();
  if (button("cancel", ctx.tr(TextId::cancel), {})) slot.write(account::action::Close{});
  return clicked;
}

void delete_warning_card(DialogContext const& ctx) {
  // Tighter gaps for these lines only; without the matching pop the spacing would carry over into
  // later widgets.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 4});
  label(ctx.tr(TextId::dlg_delete_warning), 14, amber());
  for (auto id : {TextId::dlg_delete_loses_plan, TextId::dlg_delete_loses_devices, TextId::dlg_delete_starts_guest})
    label(ctx.tr(id), 13, kit::muted_text_color());
  ImGui::PopStyleVar();
}

void delete_mode_switch(DialogContext const& ctx, bool& use_code) {
  mode_switch("delete-mode", use_code, ctx.tr(TextId::dlg_password), ctx.tr(TextId::dlg_email_code));
}

void delete_code_row(DialogContext const& ctx, std::string& code, bool code_sent, account::ActionSlot& slot,
                     std::string const& email) {
  // A fixed 120 is kept for the gap and the button, so the field stays the same width when the
  // caption changes to "send again".
  text_field("##delete-code", code, ctx.tr(TextId::dlg_mail_code_hint), content_width() - 120);
  ImGui::SameLine(0, 8);
  if (button("send-code", ctx.tr(code_sent ? TextId::dlg_send_again : TextId::dlg_send_code), {.enabled = !ctx.busy}))
    slot.write(account::action::SendCode{email});
}

void delete_buttons_row(DialogContext const& ctx, account::DeleteAccountForm const& form, bool can_delete,
                        account::ActionSlot& slot) {
  // Deletion needs the confirmation tick, the caller's can_delete, no request under way and no
  // running connection.
  bool const enabled = form.confirmed && can_delete && !ctx.busy && !ctx.connection_running;
  if (button("delete", ctx.tr(TextId::dlg_delete_for_good),
             {.look = ButtonLook::danger, .enabled = enabled, .takes_enter = true})) {
    account::action::DeleteAccount a;
    if (ctx.is_guest()) {
      // A guest proves nothing.
    } else if (form.use_code || !(ctx.me && ctx.me->has_password)) {
      // An account without a password gives a code whatever use_code says. The code is trimmed;
      // the password goes as typed, since a space may belong to it.
      a.code = std::string(trimmed(form.code));
    } else {
      a.password = form.password;
    }
    slot.write(std::move(a));
  }
  ImGui::SameLine();
  if (button("back", ctx.tr(TextId::dlg_back), {})) slot.write(account::action::Open{account::AccountDialog{}});
}

void redeem_buttons_row(DialogContext const& ctx, std::string const& code, account::ActionSlot& slot) {
  // A code of spaces only trims to nothing and keeps the button disabled. The view points into the
  // form, so the action gets its own string.
  std::string_view const c = trimmed(code);
  if (button("redeem", ctx.tr(TextId::dlg_redeem),
             {.look = ButtonLook::primary, .enabled = !ctx.busy && !c.empty(), .takes_enter = true}))
    slot.write(account::action::Redeem{std::string(c)});
  ImGui::SameLine();
  if (button("cancel", ctx.tr(TextId::cancel), {})) slot.write(account::action::Close{});
}

}  // namespace qel::gui::screens
