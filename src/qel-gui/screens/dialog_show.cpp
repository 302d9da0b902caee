/*
 * Joins the account dialogs to the App's account model. Each frame show_dialog copies the model's
 * state into a DialogContext, binds the effects to callbacks and hands both to host_frame. Task
 * actions come back through start_task to start_dialog_task, which spawns the matching coroutine.
 * The callbacks hold references to the model, the App or the frame, so they are good for the
 * current frame only.
 */
#include "qel-gui/screens/dialog_show.hpp"

#include "qel-gui/account/starters.hpp"
#include "qel-gui/account/tasks.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/account_error.hpp"
#include "qel-gui/screens/plan_usage.hpp"

namespace qel::gui::screens {

namespace a = account::action;

// Consumes the action: its strings are moved into the task. Close, Open, OpenPurchase and
// ClaimDaily match no branch and start nothing here.
void start_dialog_task(account::AccountState const& account, account::DialogAction&& action) {
  auto const task = account::task_context(account);
  auto spawn = [&](std::string_view name, boost::asio::awaitable<void> body) {
    account::spawn_account_task(account, name, std::move(body));
  };
  // The branches must be if constexpr, as each reads members that only its own action type has.
  // decay_t strips the reference first, or no comparison would match.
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

namespace {

// Glyphs of what the user typed and of the account's own texts join the
// atlas before the next frame.
void want_glyphs(kit::FontSet& fonts, account::AccountState const& acc) {
  // Empty until the account is known; e-mail and entitlement can be absent even then.
  if (acc.me) {
    fonts.want(acc.me->nickname);
    if (acc.me->user.email) fonts.want(*acc.me->user.email);
    if (acc.me->entitlement) fonts.want(acc.me->entitlement->plan);
    for (auto const& d : acc.me->devices) {
      fonts.want(d.name);
      fonts.want(d.platform);
    }
  }
  // Only the forms have typed text to add; other dialogs fall through. Password fields are not
  // asked for.
  std::visit(
      [&](auto const& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, account::SignInForm>) {
          fonts.want(f.email);
          fonts.want(f.code);
        } else if constexpr (std::is_same_v<T, account::ProfileForm>) {
          fonts.want(f.nickname);
          fonts.want(f.email);
          fonts.want(f.email_code);
        } else if constexpr (std::is_same_v<T, account::RedeemForm> || std::is_same_v<T, account::DeleteAccountForm>) {
          fonts.want(f.code);
        }
      },
      acc.dialog);
}

}  // namespace

// Without an account model or an open dialog it returns before any glyph or context work.
void show_dialog(app::App& app, window::FrameContext& frame) {
  if (!app.account) return;
  auto& acc = *app.account;
  if (std::holds_alternative<account::NoDialog>(acc.dialog)) return;
  want_glyphs(app.fonts(), acc);
  DialogContext ctx;
  // Points into the model instead of copying, and is null while there is no account data. The
  // flags below are copies, so the panels see the state from the start of this call even if an
  // action changes the model.
  ctx.me = acc.me ? &*acc.me : nullptr;
  ctx.busy = acc.dialog_busy;
  ctx.has_error = acc.dialog_error.has_value();
  ctx.daily_claiming = acc.daily_claiming;
  ctx.language = app.ui_language();
  ctx.connection_running = app.has_connection_task();
  ctx.fonts = &app.fonts().fonts();
  // Stays empty when the viewport reports no inner size; account_scroll_height takes an optional
  // for this.
  if (frame.viewport.inner) ctx.window_inner_height = frame.viewport.inner->height;
  int const lang = int(ctx.language);
  ctx.error_line = [&acc, lang](bool redeem) { show_account_error(acc, lang, redeem); };
  ctx.plan_usage = [&app, language = ctx.language](records::Entitlement const& e, std::size_t devices,
                                                   std::size_t online, float width) {
    plan_usage(app.fonts(), language, e, devices, online, std::nullopt, width);
  };
  if (app.hooks().set_clipboard) ctx.set_clipboard = app.hooks().set_clipboard;
  ctx.repaint_after = [&frame](float seconds) {
    // Seconds become whole milliseconds, cut off and not rounded: 0.25 gives 250, and anything
    // below 0.001 gives 0.
    frame.requests.repaint_within(std::chrono::milliseconds(int(seconds * 1000)));
  };
  DialogEffects fx;
  // With no opener set in the model the request is dropped.
  fx.open_url = [&acc](std::string const& url) {
    if (acc.open_url) acc.open_url(url);
  };
  fx.watch_plan_change = [&acc] { account::watch_plan_change(acc); };
  fx.start_claim_daily = [&acc] { account::start_claim_daily(acc); };
  fx.start_task = [&acc](account::DialogAction&& action) { start_dialog_task(acc, std::move(action)); };
  host_frame(acc.dialog, acc.dialog_busy, [&acc] { acc.dialog_error.reset(); }, ctx, fx);
}

}  // namespace qel::gui::screens
