/*
 * Draws the account's modal prompts one after another each frame and writes their answers straight
 * back to the account. Longer work starts through PromptHooks: account_hooks binds them to the
 * account and prompt_hooks adds telemetry. Because the account changes as the sequence runs, a
 * later prompt already sees what an earlier one did in the same frame. The update prompt comes
 * last, and its Quit is the one result passed up.
 */
#include "qel-gui/screens/plans_prompts.hpp"

#include <nlohmann/json.hpp>

#include "qel-gui/account/starters.hpp"
#include "qel-gui/account/tasks.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/kit/modal.hpp"
#include "qel-gui/screens/order_windows.hpp"
#include "qel-gui/screens/purchase_window.hpp"
#include "qel-gui/screens/update_window.hpp"

namespace qel::gui::screens {

namespace {

// The name and value pairs become a JSON object, and ordered_json keeps them in the order written.
void click(PromptHooks const& hooks, nlohmann::ordered_json props) {
  if (hooks.record_telemetry) hooks.record_telemetry("click", props.dump());
}

// Calling an empty std::function throws, and hooks may be empty.
void call(std::function<void()> const& f) {
  if (f) f();
}

bool update_prompt(account::AccountState& a, kit::FontSet& fonts, kit::Language language, bool connection_task,
                   PromptHooks const& hooks) {
  auto const choice = update_window_choice(a.release_offer, a.update_required, a.dismissed_version);
  if (choice.kind == UpdateWindowKind::required_notice) {
    // True for a check 4 seconds ago, false from 5 seconds on or when there has been none.
    bool const recent = a.last_update_check && a.clock->now() - *a.last_update_check < std::chrono::seconds(5);
    auto const support = account::support_link(a);
    kit::begin_modal("update-required");
    auto const r = update_required_dialog(fonts, language, recent, support.has_value());
    kit::end_modal();
    if (r.check) {
      a.update_error.reset();
      call(hooks.start_update_check);
    }
    if (r.support && support && hooks.open_url) hooks.open_url(support->first);
    return r.quit;
  }
  if (choice.kind != UpdateWindowKind::offer) return false;
  // A copy, so the version dismissed below is the one that was shown even if starting the download
  // alters the account. Reaching this line relies on the offer kind being chosen only while
  // release_offer holds a value.
  Release const release = *a.release_offer;
  UpdateOfferState const s{choice.required, a.update_downloading, a.update_error, connection_task};
  kit::begin_modal("update-offer");
  auto const r = update_offer(fonts, language, release, s);
  kit::end_modal();
  if (r.update) call(hooks.start_update_download);
  if (r.later) a.dismissed_version = release.version;
  return r.quit;
}

}  // namespace

bool account_prompts(account::AccountState& a, kit::FontSet& fonts, kit::Language language, bool connection_task,
                     PromptHooks const& hooks) {
  if (a.order_failure) {
    kit::begin_modal("order-failed");
    bool const ok = order_failed(fonts, language, *a.order_failure);
    kit::end_modal();
    if (ok) a.order_failure.reset();
  }
  if (a.purchase_window) {
    kit::begin_modal("purchase");
    auto const choice = purchase_window(fonts, language, *a.purchase_window, a.pay_methods, a.order_creating);
    kit::end_modal();
    if (choice.paytype) {
      // Taken before the reset below, which destroys the offer that owns the id.
      std::string const plan_id = a.purchase_window->id;
      a.order_creating = true;
      a.purchase_window.reset();
      click(hooks, {{"name", "purchase"}, {"paytype", *choice.paytype}});
      if (hooks.create_order) hooks.create_order(plan_id, *choice.paytype);
    } else if (choice.closed) {
      a.purchase_window.reset();
    }
  }
  if (a.current_order) {
    auto const stage = order_stage(a.current_order->status);
    kit::begin_modal("payment-state");
    auto const r = payment_status(fonts, language, stage == OrderStage::paid, stage == OrderStage::closed,
                                  *a.current_order);
    kit::end_modal();
    // The page is opened before a close can reset the order, since the address belongs to it.
    if (r.open_page && a.current_order->pay_url && hooks.open_url) hooks.open_url(*a.current_order->pay_url);
    if (r.close) a.current_order.reset();
  }
  if (a.renewal_reminder_open) {
    // The text is worked out again each frame; once there is none, the reminder closes by itself.
    if (auto const text = account::renewal_reminder_text(a, int(language))) {
      kit::begin_modal("renewal-reminder");
      auto const r = renewal_reminder_window(fonts, *text, language);
      kit::end_modal();
      if (r.renew) {
        click(hooks, {{"name", "renewal_reminder"}});
        a.plans_requested = true;
      }
      if (r.closed) a.renewal_reminder_open = false;
    } else {
      a.renewal_reminder_open = false;  // renewed meanwhile
    }
  }
  return update_prompt(a, fonts, language, connection_task, hooks);
}

// The hooks keep a bare pointer, so the account must outlive them and their copies.
// record_telemetry stays empty here.
PromptHooks account_hooks(account::AccountState& account) {
  PromptHooks h;
  auto* a = &account;
  // The account's handler is looked up at the time of the call, so one set after the hooks were
  // made still counts.
  h.open_url = [a](std::string const& url) {
    if (a->open_url) a->open_url(url);
  };
  h.start_plans_load = [a] { account::start_plans_load(*a); };
  h.start_account_load = [a] { account::start_account_load(*a); };
  h.start_update_check = [a] { account::start_update_check(*a); };
  h.start_update_download = [a] { account::start_update_download(*a); };
  h.create_order = [a](std::string const& plan_id, std::string const& paytype) {
    account::spawn_account_task(*a, "create_order", create_order_task(account::task_context(*a), plan_id, paytype));
  };
  return h;
}

// Needs app.account to be set, which the callers here check first. The telemetry hook refers to
// the App, which must outlive it.
PromptHooks prompt_hooks(app::App& app) {
  auto h = account_hooks(*app.account);
  h.record_telemetry = [&app](std::string const& event, std::string const& props) { app.record_event(event, props); };
  return h;
}

// close_window is only ever set to true; without a Quit the caller's value stays.
void account_prompts(app::App& app, bool& close_window) {
  if (!app.account) return;
  if (account_prompts(*app.account, app.fonts(), app.ui_language(), app.has_connection_task(), prompt_hooks(app))) {
    app.quit_confirmed = true;
    close_window = true;
  }
}

}  // namespace qel::gui::screens
