#include "qel-gui/screens/dialog_show.hpp"

#include "qel-gui/account/starters.hpp"
#include "qel-gui/account/tasks.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/account_error.hpp"
#include "qel-gui/screens/plan_usage.hpp"

namespace qel::gui::screens {

namespace a = account::action;

void start_dialog_task(account::AccountState const& account, account::DialogAction&& action) {
  auto const task = account::task_context(account);
  auto spawn = [&](std::string_view name, boost::asio::awaitable<void> body) {
    account::spawn_account_task(account, name, std::move(body));
  };
  std::visit(
      [&](auto&& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, a::SendCode>) {
          spawn("send code", send_code_task(task, std::move(v.email)));
        } else if constexpr (std::is_same_v<T, a::SignIn>) {
          spawn("sign in", sign_in_task(task, std::move(v.email), std::move(v.secret)));
        } else if constexpr (std::is_same_v<T, a::Redeem>) {
          spawn("redeem", redeem_task(task, std::move(v.code)));
        } else if constexpr (std::is_same_v<T, a::SaveNickname>) {
          spawn("save nickname", save_nickname_task(task, std::move(v.nickname)));
        } else if constexpr (std::is_same_v<T, a::BindEmail>) {
          spawn("bind e-mail", bind_email_task(task, std::move(v.email), std::move(v.code)));
        } else if constexpr (std::is_same_v<T, a::SetPassword>) {
          spawn("set password", set_password_task(task, std::move(v.new_password), std::move(v.current_password)));
        } else if constexpr (std::is_same_v<T, a::RemoveDevice>) {
          spawn("remove device", remove_device_task(task, std::move(v.device_id)));
        } else if constexpr (std::is_same_v<T, a::SignOut>) {
          spawn("sign out", sign_out_task(task));
        } else if constexpr (std::is_same_v<T, a::DeleteAccount>) {
          spawn("delete account", delete_account_task(task, std::move(v.password), std::move(v.code)));
        }
      },
      std::move(action));
}

void show_dialog(app::App& app, window::FrameContext& frame) {
  if (!app.account) return;
  auto& acc = *app.account;
  if (std::holds_alternative<account::NoDialog>(acc.dialog)) return;
  DialogContext ctx;
  ctx.me = acc.me ? &*acc.me : nullptr;
  ctx.busy = acc.dialog_busy;
  ctx.has_error = acc.dialog_error.has_value();
  ctx.daily_claiming = acc.daily_claiming;
  ctx.language = app.ui_language();
  ctx.connection_running = app.has_connection_task();
  ctx.fonts = &app.fonts().fonts();
  if (frame.viewport.inner) ctx.window_inner_height = frame.viewport.inner->height;
  int const lang = int(ctx.language);
  ctx.error_line = [&acc, lang](bool redeem) { show_account_error(acc, lang, redeem); };
  ctx.plan_usage = [&app, language = ctx.language](client::Entitlement const& e, std::size_t devices,
                                                   std::size_t online) {
    plan_usage(app.fonts(), language, e, devices, online);
  };
  if (app.hooks().set_clipboard) ctx.set_clipboard = app.hooks().set_clipboard;
  ctx.repaint_after = [&frame](float seconds) {
    frame.requests.repaint_within(std::chrono::milliseconds(int(seconds * 1000)));
  };
  DialogEffects fx;
  fx.open_url = [&acc](std::string const& url) {
    if (acc.open_url) acc.open_url(url);
  };
  fx.watch_plan_change = [&acc] { account::watch_plan_change(acc); };
  fx.start_claim_daily = [&acc] { account::start_claim_daily(acc); };
  fx.start_task = [&acc](account::DialogAction&& action) { start_dialog_task(acc, std::move(action)); };
  host_frame(acc.dialog, acc.dialog_busy, [&acc] { acc.dialog_error.reset(); }, ctx, fx);
}

}  // namespace qel::gui::screens
