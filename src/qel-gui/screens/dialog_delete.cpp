// The delete-account dialog.

#include <fmt/format.h>

#include "qel-gui/screens/dialog_panels.hpp"
#include "qel-gui/screens/dialog_pieces.hpp"

namespace qel::gui::screens {

using kit::TextId;

void delete_account_panel(DialogContext const& ctx, account::DeleteAccountForm& form, account::ActionSlot& slot) {
  begin_panel(400);
  if (!ctx.me) {
    slot.write(account::action::Close{});
    end_panel();
    return;
  }
  auto const& me = *ctx.me;
  bool const guest = ctx.is_guest();
  heading_text(ctx, ctx.tr(TextId::dlg_delete_account));
  begin_card(neutral_card());
  delete_warning_card(ctx);
  end_card();
  space(6);
  // A guest needs neither password nor code here; for other accounts this stays false until one of
  // the branches below finds its input filled in.
  bool can_delete = guest;
  if (!guest) {
    bool const has_email = me.user.email.has_value();
    // The choice is offered only when both ways are possible.
    if (me.has_password && has_email) delete_mode_switch(ctx, form.use_code);
    if (me.has_password && !form.use_code) {
      text_field("##delete-password", form.password, ctx.tr(TextId::dlg_password), 0, true);
      can_delete = !form.password.empty();
    } else if (!has_email) {
      // Without an email there is nowhere to send a code, so can_delete stays false.
      muted_text(ctx.tr(TextId::dlg_no_email_for_code));
    } else {
      delete_code_row(ctx, form.code, form.code_sent, slot, *me.user.email);
      if (form.code_sent) muted_text(fmt::format(fmt::runtime(ctx.tr(TextId::dlg_code_sent_to)), *me.user.email));
      // White space at the ends does not count: " 123 " trims to 3 and is too short, while "1234"
      // passes.
      can_delete = trimmed(form.code).size() >= 4;
    }
  }
  check_box("delete-confirm", ctx.tr(TextId::dlg_delete_confirm), form.confirmed);
  if (ctx.connection_running) muted_text(ctx.tr(TextId::dlg_disconnect_first));
  error_line(ctx, false);
  space(8);
  // can_delete speaks only for the password or code. The confirmation and the running connection
  // are not part of it and reach the row through form and ctx.
  delete_buttons_row(ctx, form, can_delete, slot);
  end_panel();
}

}  // namespace qel::gui::screens
