/*
 * Immediate-mode pieces of the profile dialog, drawn anew on each call. What the user types stays
 * in the shared ProfileForm between frames, while ctx supplies the texts, the busy flag and the
 * member's current data. A click does no work here: it writes one account action into the slot for
 * other code to carry out. The save, send and bind buttons are off while ctx.busy is set; Back is
 * not.
 */
#include "qel-gui/screens/profile_cards.hpp"

#include "qel-gui/kit/widgets.hpp"

namespace qel::gui::screens {

using kit::TextId;

void nickname_card(DialogContext const& ctx, account::ProfileForm& form, account::ActionSlot& slot) {
  text_field("##nickname", form.nickname, ctx.tr(TextId::dlg_nickname_hint), content_width() - 80);
  ImGui::SameLine(0, 8);
  std::string_view const nick = trimmed(form.nickname);
  // Saving needs a nickname that is non-empty after trimming and differs from the current one, so
  // adding spaces around the old name leaves the button off.
  bool const enabled = !ctx.busy && !nick.empty() && ctx.me && nick != ctx.me->nickname;
  if (button("save-nickname", ctx.tr(TextId::dlg_save),
             {.look = ButtonLook::primary, .enabled = enabled, .takes_enter = true}))
    slot.write(account::action::SaveNickname{std::string(nick)});
}

void email_card(DialogContext const& ctx, account::ProfileForm& form, account::ActionSlot& slot) {
  auto const& bound = ctx.me->user.email;
  if (!bound) {
    muted_text(ctx.tr(TextId::dlg_bind_email_note));
  } else {
    label(*bound, 15, kit::text_color());
    muted_text(ctx.tr(TextId::dlg_bound_change));
  }
  // The new address and its send button.
  text_field("##new-email", form.email, sample_email, content_width() - 110);
  ImGui::SameLine(0, 8);
  std::string_view const address = trimmed(form.email);
  // With an address already bound, the same address again is refused; the comparison is exact
  // after trimming.
  bool const acceptable = form.email.find('@') != std::string::npos && (!bound || address != *bound);
  if (button("send-email-code", ctx.tr(form.code_sent ? TextId::dlg_send_again : TextId::dlg_send_code),
             {.enabled = acceptable && !ctx.busy})) {
    // Set on the click, not on a reply, so the code row below appears in this same frame and the
    // button reads "send again" from the next one.
    form.code_sent = true;
    slot.write(account::action::SendCode{std::string(address)});
  }
  if (!form.code_sent) return;
  text_field("##email-code", form.email_code, ctx.tr(TextId::dlg_mail_code_hint), content_width() - 80);
  ImGui::SameLine(0, 8);
  std::string_view const code = trimmed(form.email_code);
  // Four bytes are the least accepted: "123" leaves the button off, "1234" turns it on.
  if (button("bind-email", ctx.tr(TextId::dlg_bind),
             {.look = ButtonLook::primary, .enabled = !ctx.busy && code.size() > 3, .takes_enter = true}))
    slot.write(account::action::BindEmail{std::string(trimmed(form.email)), std::string(code)});
}

void password_card(DialogContext const& ctx, account::ProfileForm& form, account::ActionSlot& slot) {
  // Read without a check, so ctx.me must be set whenever this card is drawn.
  auto const& me = *ctx.me;
  if (!me.user.email) {
    muted_text(ctx.tr(TextId::dlg_bind_email_first));
    return;
  }
  if (me.has_password)
    text_field("##current-password", form.current_password, ctx.tr(TextId::dlg_current_password), 0, true);
  text_field("##new-password", form.new_password, ctx.tr(TextId::dlg_new_password_hint), content_width() - 80, true);
  ImGui::SameLine(0, 8);
  // Length counts characters rather than bytes and nothing is trimmed, so spaces count too. The
  // current password is asked for only when the account has one.
  bool const enabled =
      !ctx.busy && char_count(form.new_password) >= 10 && (!me.has_password || !form.current_password.empty());
  if (button("save-password", ctx.tr(TextId::dlg_save),
             {.look = ButtonLook::primary, .enabled = enabled, .takes_enter = true})) {
    std::optional<std::string> current;
    // Stays empty for an account without a password, which tells a first password from a change.
    if (me.has_password) current = form.current_password;
    slot.write(account::action::SetPassword{form.new_password, std::move(current)});
  }
}

void profile_back_button(DialogContext const& ctx, account::ActionSlot& slot) {
  if (button("back", ctx.tr(TextId::dlg_back), {})) slot.write(account::action::Open{account::AccountDialog{}});
}

}  // namespace qel::gui::screens
