#include "qel-gui/screens/dialog_host.hpp"

#include "qel-gui/account/tasks.hpp"
#include "qel-gui/kit/modal.hpp"

namespace qel::gui {

namespace account {

bool busy_after(DialogAction const& a) {
  return !(std::holds_alternative<action::Close>(a) || std::holds_alternative<action::Open>(a) ||
           std::holds_alternative<action::OpenPurchase>(a) || std::holds_alternative<action::ClaimDaily>(a));
}

}  // namespace account

namespace screens {

namespace d = account::dialog;
namespace a = account::action;

char const* dialog_window_id(account::Dialog const& dialog) {
  return std::visit(
      [](auto const& v) -> char const* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, d::SignIn>) return "account-dialog-sign-in";
        else if constexpr (std::is_same_v<T, d::Redeem>) return "account-dialog-redeem";
        else if constexpr (std::is_same_v<T, d::Profile>) return "account-dialog-profile";
        else if constexpr (std::is_same_v<T, d::DeleteAccount>) return "account-dialog-delete";
        else if constexpr (std::is_same_v<T, d::Account>) return "account-dialog-account";
        else return nullptr;
      },
      dialog);
}

account::ActionSlot draw_dialog(account::Dialog& dialog, DialogContext const& ctx) {
  account::ActionSlot slot;
  char const* id = dialog_window_id(dialog);
  if (!id) return slot;
  // Backdrop clicks and Escape do nothing here: only an action closes.
  kit::begin_modal(id);
  ImGui::PushID(id);
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, d::SignIn>) sign_in_panel(ctx, v.form, slot);
        else if constexpr (std::is_same_v<T, d::Redeem>) redeem_panel(ctx, v.form, slot);
        else if constexpr (std::is_same_v<T, d::Profile>) profile_panel(ctx, v.form, slot);
        else if constexpr (std::is_same_v<T, d::DeleteAccount>) delete_account_panel(ctx, v.form, slot);
        else if constexpr (std::is_same_v<T, d::Account>) account_dialog_panel(ctx, slot);
      },
      dialog);
  ImGui::PopID();
  kit::end_modal();
  return slot;
}

void carry_out(account::DialogAction action, account::Dialog& model_dialog, bool& dialog_busy,
               std::function<void()> const& clear_error, DialogEffects const& effects) {
  if (clear_error) clear_error();
  dialog_busy = account::busy_after(action);
  if (std::holds_alternative<a::Close>(action)) {
    model_dialog = d::None{};
  } else if (auto* open = std::get_if<a::Open>(&action)) {
    model_dialog = std::move(open->dialog);
  } else if (auto* buy = std::get_if<a::OpenPurchase>(&action)) {
    if (effects.open_url) effects.open_url(buy->url);
    if (effects.watch_plan_change) effects.watch_plan_change();
  } else if (std::holds_alternative<a::ClaimDaily>(action)) {
    if (effects.start_claim_daily) effects.start_claim_daily();
  } else if (effects.start_task) {
    effects.start_task(std::move(action));
  }
}

void host_frame(account::Dialog& model_dialog, bool& dialog_busy, std::function<void()> const& clear_error,
                DialogContext const& ctx, DialogEffects const& effects) {
  account::Dialog dialog = std::exchange(model_dialog, d::None{});
  if (std::holds_alternative<d::None>(dialog)) return;
  auto slot = draw_dialog(dialog, ctx);
  model_dialog = std::move(dialog);
  if (slot) carry_out(std::move(*slot), model_dialog, dialog_busy, clear_error, effects);
}

void start_dialog_task(boost::asio::any_io_executor const& ex, AccountTaskContext const& task,
                       account::DialogAction&& action) {
  std::visit(
      [&](auto&& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, a::SendCode>) {
          spawn_task(ex, send_code_task(task, std::move(v.email)));
        } else if constexpr (std::is_same_v<T, a::SignIn>) {
          SignInSecret secret;
          if (auto* p = std::get_if<a::PasswordCredential>(&v.credential))
            secret = PasswordSecret{std::move(p->password)};
          else if (auto* c = std::get_if<a::CodeCredential>(&v.credential))
            secret = CodeSecret{std::move(c->code), std::move(c->new_password)};
          spawn_task(ex, sign_in_task(task, std::move(v.email), std::move(secret)));
        } else if constexpr (std::is_same_v<T, a::Redeem>) {
          spawn_task(ex, redeem_task(task, std::move(v.code)));
        } else if constexpr (std::is_same_v<T, a::SaveNickname>) {
          spawn_task(ex, save_nickname_task(task, std::move(v.nickname)));
        } else if constexpr (std::is_same_v<T, a::BindEmail>) {
          spawn_task(ex, bind_email_task(task, std::move(v.email), std::move(v.code)));
        } else if constexpr (std::is_same_v<T, a::SetPassword>) {
          spawn_task(ex, set_password_task(task, std::move(v.new_password), std::move(v.current)));
        } else if constexpr (std::is_same_v<T, a::RemoveDevice>) {
          spawn_task(ex, remove_device_task(task, std::move(v.device_id)));
        } else if constexpr (std::is_same_v<T, a::SignOut>) {
          spawn_task(ex, sign_out_task(task));
        } else if constexpr (std::is_same_v<T, a::DeleteAccount>) {
          spawn_task(ex, delete_account_task(task, std::move(v.password), std::move(v.code)));
        }
      },
      std::move(action));
}

}  // namespace screens
}  // namespace qel::gui
