/*
 * Runs the open account dialog for one frame. The dialog is moved out of the model, drawn by the
 * panel of its kind and moved back, and only then is the action from the slot carried out, so no
 * panel loses its form while drawing it. Opening and closing change the model's dialog here; other
 * work goes through the callbacks in DialogEffects, which may be left empty. The window id and the
 * panel are chosen by two separate visits, so a new dialog kind has to be added to both.
 */
#include "qel-gui/screens/dialog_host.hpp"

#include "qel-gui/kit/modal.hpp"

namespace qel::gui {

namespace screens {

namespace a = account::action;

// The ids are string literals, so the pointer stays valid and a dialog kind keeps the same window
// from frame to frame. A kind not named here gives null, and draw_dialog then draws nothing.
char const* dialog_window_id(account::Dialog const& dialog) {
  return std::visit(
      [](auto const& v) -> char const* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, account::SignInForm>) return "account-dialog-sign-in";
        else if constexpr (std::is_same_v<T, account::RedeemForm>) return "account-dialog-redeem";
        else if constexpr (std::is_same_v<T, account::ProfileForm>) return "account-dialog-profile";
        else if constexpr (std::is_same_v<T, account::DeleteAccountForm>) return "account-dialog-delete";
        else if constexpr (std::is_same_v<T, account::AccountDialog>) return "account-dialog-account";
        else return nullptr;
      },
      dialog);
}

void draw_dialog(account::Dialog& dialog, DialogContext const& ctx, account::ActionSlot& slot) {
  char const* id = dialog_window_id(dialog);
  if (!id) return;
  // Backdrop clicks and Escape do nothing here: only an action closes.
  kit::begin_modal(id);
  ImGui::PushID(id);
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, account::SignInForm>) sign_in_panel(ctx, v, slot);
        else if constexpr (std::is_same_v<T, account::RedeemForm>) redeem_panel(ctx, v, slot);
        else if constexpr (std::is_same_v<T, account::ProfileForm>) profile_panel(ctx, v, slot);
        else if constexpr (std::is_same_v<T, account::DeleteAccountForm>) delete_account_panel(ctx, v, slot);
        else if constexpr (std::is_same_v<T, account::AccountDialog>) account_dialog_panel(ctx, slot);
      },
      dialog);
  ImGui::PopID();
  kit::end_modal();
}

void carry_out(account::DialogAction action, account::Dialog& model_dialog, bool& dialog_busy,
               std::function<void()> const& clear_error, DialogEffects const& effects) {
  // Done for every action, Close and Open included, so a dialog opened next does not start with
  // the previous one's error.
  if (clear_error) clear_error();
  // Must come before the branches, since they may move the action's content away. It also means
  // the flag is already set when a task starts.
  dialog_busy = account::busy_while(action);
  if (std::holds_alternative<a::Close>(action)) {
    model_dialog = account::NoDialog{};
  } else if (auto* open = std::get_if<a::Open>(&action)) {
    model_dialog = std::move(open->dialog);
  } else if (auto* buy = std::get_if<a::OpenPurchase>(&action)) {
    if (effects.open_url) effects.open_url(buy->url);
    if (effects.watch_plan_change) effects.watch_plan_change();
  } else if (std::holds_alternative<a::ClaimDaily>(action)) {
    if (effects.start_claim_daily) effects.start_claim_daily();
  } else if (effects.start_task) {
    // Any action kind not matched above is handed over as a task, RemoveDevice among them.
    effects.start_task(std::move(action));
  }
}

void host_frame(account::Dialog& model_dialog, bool& dialog_busy, std::function<void()> const& clear_error,
                DialogContext const& ctx, DialogEffects const& effects) {
  // The model holds NoDialog while the panel draws, so the form being edited has a single owner,
  // the local variable.
  account::Dialog dialog = std::exchange(model_dialog, account::NoDialog{});
  if (std::holds_alternative<account::NoDialog>(dialog)) return;
  account::ActionSlot slot;
  draw_dialog(dialog, ctx, slot);
  // Has to come before carry_out: Close and Open assign to model_dialog, and putting the old
  // dialog back afterwards would undo them.
  model_dialog = std::move(dialog);
  if (slot.action) carry_out(std::move(*slot.action), model_dialog, dialog_busy, clear_error, effects);
}

}  // namespace screens
}  // namespace qel::gui
