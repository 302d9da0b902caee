/*
 * Keeps the account model up to date: events from finished tasks are applied to it, then timers
 * decide what to start next. Event handlers and timers both act through the starters, whose tasks
 * answer with further events, so a sign-in, load or order advances one poll at a time.
 * open_account must come first, because it sets the clock and the folders the rest relies on. A
 * cached account is shown as stale until a load succeeds, and failures land in last_error, from
 * which the retry timer works.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-gui/account/state.hpp"

#include <sstream>

#include "qel-control/control_plane.hpp"
#include "qel-control/request.hpp"
#include "qel-core/fs.hpp"
#include "qel-core/text.hpp"
#include "qel-gui/account/cache.hpp"
#include "qel-gui/account/starters.hpp"
#include "qel-gui/shell/settings_files.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui::account {
namespace {

constexpr std::string_view kTarget = "qel_gui::account";

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Elapsed times are compared in whole seconds.
bool elapsed_at_least(SteadyTime since, SteadyTime now, seconds limit) {
  // The cast drops the fraction, so 59.9 seconds do not yet reach a limit of 60.
  return duration_cast<seconds>(now - since) >= limit;
}

void repaint_after(const AccountState& a, Duration d) {
  // An instant already past gives a negative wait, which is raised to zero.
  if (a.ui_context) a.ui_context(std::max(milliseconds(0), duration_cast<milliseconds>(d)));
}

std::string code_of(const records::ControlError& e) { return control::control_error_code(e); }

// Errors that are not refusals carry no status and give false.
bool refused_with(const records::ControlError& e, std::uint16_t status) {
  const auto* r = std::get_if<records::ControlError::Refused>(&e.value);
  return r && r->status == status;
}

// Either sign is enough, the status or the code.
bool version_refused(const records::ControlError& e) {
  return refused_with(e, 426) || code_of(e) == "upgrade_required";
}

bool refused_code(const records::ControlError& e, std::string_view code) {
  return std::holds_alternative<records::ControlError::Refused>(e.value) && code_of(e) == code;
}

// A success gives none, so assigning the result to dialog_error also clears an older message.
std::optional<records::ControlError> error_of(const Outcome& r) {
  if (r) return std::nullopt;
  return control_error_of(r.error());
}

// Back to no account, the cache gone, a new guest sign-in.
void signed_out(AccountState& a) {
  a.dialog_busy = false;
  a.dialog = NoDialog{};
  a.me.reset();
  a.nodes.clear();
  a.stale = false;
  a.session_refused = false;
  remove_account_cache(a.state_folder);
  // Signs in as a guest only if the control plane no longer holds a session; sign_out drops it
  // before sending its event.
  start_account(a);
}

// Takes in a complete load and ends whatever failure state came before it. The model's new nodes
// must be in place before the latencies are pruned and the probe starts, because both read them.
void account_loaded(AccountState& a, const LoadedAccount& loaded) {
  a.signing_in = false;
  a.signing_in_since.reset();
  a.refused_count = 0;
  a.last_error.reset();
  a.device_has_account = false;
  a.stale = false;
  a.session_refused = false;
  a.retry_delay = kFirstRetryDelay;
  // A retry instant left from before would fire at once at the next failure.
  a.retry_at.reset();
  (void)write_account_cache(a.state_folder, loaded.me, loaded.nodes);
  if (!loaded.me.device_id) {
    // Asked once while the account has no device id. A refused registration leaves the mark set,
    // so the periodic reloads do not repeat the request.
    if (!a.device_registered_asked) {
      a.device_registered_asked = true;
      start_device_registration(a);
    }
  } else {
    a.device_registered_asked = false;
  }
  a.me = loaded.me;
  a.nodes = loaded.nodes;
  // Latencies of nodes no longer in the list are dropped; the others stay until the new probe
  // answers.
  std::erase_if(a.latencies, [&](const auto& entry) {
    return std::none_of(a.nodes.begin(), a.nodes.end(), [&](const records::Node& n) { return n.id == entry.first; });
  });
  start_address_probe(a);
  start_site_fetches(a);
}

void account_load_failed(AccountState& a, records::ControlError e) {
  // Two refusals lead to a new sign-in, with the count going from 0 to 1 to 2. A third without a
  // successful load between is handled as an ordinary failure, which ends what could be an endless
  // circle of signing in and being refused.
  if (refused_code(e, "unauthorized") && a.refused_count < 2) {
    ++a.refused_count;
    observe::log_info(kTarget, "the session was refused; signing in again");
    // The refused session has to go first, or start_account would load with it again.
    if (a.control_plane) a.control_plane->store_session(std::nullopt);
    // Set only when an account is on screen; a first start has none to lose.
    a.session_refused = a.me.has_value();
    a.stale = true;
    start_account(a);
    return;
  }
  a.signing_in = false;
  a.signing_in_since.reset();
  observe::log_warn(kTarget, {observe::Field{"error", control::control_error_text(e)}}, "loading the account failed");
  if (version_refused(e)) on_version_refused(a);
  a.stale = true;
  // Stored last because the error is moved away, and the checks above still read it.
  a.last_error = std::move(e);
}

void order_state(AccountState& a, const Result<PayOrder>& reply) {
  // A failed reply, or one for a different order, changes nothing in the model; while there is an
  // order, it is asked for again.
  if (!reply || !a.current_order || reply->order_no != a.current_order->order_no) {
    if (a.current_order) start_order_poll(a);
    return;
  }
  a.current_order = *reply;
  const auto& status = reply->status;
  // Payment ends the polling and loads the account to fetch the new plan. "closed" and "failed"
  // end it without a load, and other statuses keep it going.
  if (status == "paid" || status == "fulfilled") {
    start_account_load(a);
  } else if (status != "closed" && status != "failed") {
    start_order_poll(a);
  }
}

// Sets the open form's code-sent mark.
void code_sent(AccountState& a, bool sent) {
  if (auto* f = std::get_if<DeleteAccountForm>(&a.dialog)) f->code_sent = sent;
  if (auto* f = std::get_if<SignInForm>(&a.dialog)) f->code_sent = sent;
}

// Applies one event to the model. Overloads whose task has a busy mark clear it on failure too,
// since a mark left set would block the next start.
struct Handler {
  AccountState& a;

  void operator()(event::GuestSignedIn& e) {
    if (e.result) {
      // signing_in stays set, because the load that follows is still part of signing in.
      start_account_load(a);
      return;
    }
    a.signing_in = false;
    a.signing_in_since.reset();
    auto err = control_error_of(e.result.error());
    if (version_refused(err)) on_version_refused(a);
    // Not stored as last_error: trying again as a guest cannot help, and the mark also holds back
    // the retry timer.
    if (refused_code(err, "device_has_account")) {
      a.device_has_account = true;
      return;
    }
    observe::log_warn(kTarget, {observe::Field{"error", control::control_error_text(err)}}, "guest sign-in failed");
    a.last_error = std::move(err);
  }
  void operator()(event::AccountLoaded& e) {
    // A success can still hold a null pointer, which is treated as a network failure instead of
    // being read.
    if (e.result && *e.result) {
      account_loaded(a, **e.result);
    } else {
      account_load_failed(a, e.result
                                 ? records::ControlError{records::ControlError::Network{"no account in the answer"}}
                                 : control_error_of(e.result.error()));
    }
  }
  void operator()(event::CodeSent& e) {
    a.dialog_busy = false;
    code_sent(a, e.result.has_value());
    a.dialog_error = error_of(e.result);
  }
  // A failure leaves the dialog open with its error. A success closes it and loads the account,
  // which is where the new state comes from.
  void signed_in_or_redeemed(const Outcome& r) {
    a.dialog_busy = false;
    a.dialog_error = error_of(r);
    if (!r) return;
    a.dialog = NoDialog{};
    a.device_has_account = false;
    start_account_load(a);
  }
  void operator()(event::EmailSignedIn& e) { signed_in_or_redeemed(e.result); }
  void operator()(event::Redeemed& e) { signed_in_or_redeemed(e.result); }
  void operator()(event::ProfileChanged& e) {
    a.dialog_busy = false;
    a.dialog_error = error_of(e.result);
    if (!e.result) return;
    // The user may have closed the form in the meantime. If it is open it stays open, with the
    // secrets wiped and the saved field named.
    if (auto* f = std::get_if<ProfileForm>(&a.dialog)) {
      f->saved = std::string(profile_field_name(e.field));
      f->email_code.clear();
      f->current_password.clear();
      f->new_password.clear();
      f->code_sent = false;
    }
    start_account_load(a);
  }
  void operator()(event::PlansLoaded& e) {
    if (e.result) {
      a.plans = std::move(*e.result);
    } else {
      a.plans = control_error_of(e.result.error());
    }
  }
  void operator()(event::DeviceRemoved& e) {
    a.dialog_busy = false;
    a.dialog_error = error_of(e.result);
    // Lets the next load ask for registration again, now that a device may have made room. The
    // load runs after a failure too, so the list shows what the service really holds.
    a.device_registered_asked = false;
    start_account_load(a);
  }
  // A failed registration opens the account dialog. At the device limit it opens without an error,
  // while other failures are shown in it.
  void operator()(event::DeviceBound& e) {
    if (!e.result) {
      a.dialog = AccountDialog{};
      a.dialog_busy = false;
      auto err = control_error_of(e.result.error());
      if (code_of(err) == "device_limit") {
        a.dialog_error.reset();
      } else {
        a.dialog_error = std::move(err);
      }
      return;
    }
    a.device_registered_asked = false;
    // Only the account dialog is closed; another one the user has opened stays.
    if (std::holds_alternative<AccountDialog>(a.dialog)) a.dialog = NoDialog{};
    start_account_load(a);
  }
  void operator()(event::SignedOut&) { signed_out(a); }
  void operator()(event::SiteLoaded& e) {
    a.site_fetching = false;
    a.site = std::move(e.site);
  }
  void operator()(event::DailyClaimed& e) {
    a.daily_claiming = false;
    if (e.result) {
      a.daily_claimed_at = a.clock->now();
      start_account_load(a);
    } else {
      a.last_error = control_error_of(e.result.error());
    }
  }
  void operator()(event::PayMethodsLoaded& e) {
    a.pay_methods_fetching = false;
    // Follows whether the service answered, not whether the list has entries, so an answered empty
    // list is not fetched again after each load.
    a.pay_methods_known = e.answered;
    a.pay_methods = std::move(e.methods);
  }
  void operator()(event::OrderCreated& e) {
    a.order_creating = false;
    if (!e.result) {
      a.order_failure = control_error_of(e.result.error());
      return;
    }
    // Done before the order is moved into the model below, which would leave the address empty.
    if (e.result->pay_url && !e.result->pay_url->empty() && a.open_url) a.open_url(*e.result->pay_url);
    // The snapshot is taken before polling starts, so it holds the plan from before the payment.
    watch_plan_change(a);
    a.current_order = std::move(*e.result);
    start_order_poll(a);
  }
  void operator()(event::OrderState& e) { order_state(a, e.result); }
  void operator()(event::LatenciesMeasured& e) {
    a.probe_busy = false;
    for (auto& l : e.latencies) {
      if (l.latency_ms) {
        a.latencies.insert_or_assign(l.node_id, *l.latency_ms);
      } else if (auto it = a.latencies.find(l.node_id); it != a.latencies.end()) {
        a.latencies.erase(it);
      }
    }
  }
  void operator()(event::ReleaseChecked& e) {
    // Stored even when empty; the failed mark tells an unanswered check from being up to date.
    a.release_offer = std::move(e.release);
    a.release_check_failed = e.failed;
  }
  void operator()(event::AccountDeleted& e) {
    if (!e.result) {
      a.dialog_busy = false;
      a.dialog_error = control_error_of(e.result.error());
      return;
    }
    observe::log_info(kTarget, "the account was deleted; starting over as a guest");
    signed_out(a);
  }
  void operator()(event::UpdateDownloaded& e) {
    a.update_downloading = false;
    if (e.result) {
      a.update_file = std::filesystem::path(*e.result);
    } else {
      a.update_error = std::move(e.result.error());
    }
  }
};

// Only errors that may pass with time are retried; others, such as a refused session, wait for
// something else to change.
bool retried_code(const std::string& code) {
  return code == "network" || code == "internal" || code == "unavailable" || code == "too_many_requests";
}

// Two missing entitlements are equal, and one missing is a change. A field left out of this
// comparison would not be noticed by the plan watch.
bool same_plan(const std::optional<records::Entitlement>& x, const std::optional<records::Entitlement>& y) {
  if (!x || !y) return !x && !y;
  return x->plan == y->plan && x->expires_at == y->expires_at && x->traffic_left == y->traffic_left &&
         x->traffic_total == y->traffic_total && x->throttled == y->throttled && x->up_kbps == y->up_kbps &&
         x->down_kbps == y->down_kbps && x->platforms == y->platforms && x->max_devices == y->max_devices &&
         x->max_online == y->max_online;
}

std::optional<records::Entitlement> entitlement_of(const AccountState& a) {
  if (!a.me) return std::nullopt;
  return a.me->entitlement;
}

// A cached or outdated account counts as none, so it does not hold back the give-up and retry
// timers.
bool without_current_account(const AccountState& a) { return !a.me || a.stale; }

// Runs once a poll with a single reading of the clock. The order matters: giving up on a sign-in
// sets last_error, which the retry step picks up in the same pass.
void run_timers(AccountState& a) {
  const auto now = a.clock->now();
  // 1. A sign-in without an answer is given up; the retry takes over.
  if (a.signing_in && without_current_account(a) && !a.last_error && a.signing_in_since &&
      elapsed_at_least(*a.signing_in_since, now, kSignInGiveUp)) {
    observe::log_warn(kTarget, "signing in has not finished; giving up on it");
    a.signing_in = false;
    a.signing_in_since.reset();
    a.last_error = records::ControlError{records::ControlError::Network{"no answer from the service while signing in"}};
  }
  // 2. Periodic reload.
  if (!a.signing_in && a.me && !a.stale && elapsed_at_least(a.last_load_at, now, kReloadEvery)) start_account_load(a);
  // 3. Retry with a doubling delay.
  if (!a.signing_in && without_current_account(a) && !a.device_has_account && a.last_error &&
      retried_code(code_of(*a.last_error))) {
    // The first pass after a failure fixes the instant and doubles the delay for the next one: a
    // first delay d leads to waits of d, 2d and 4d, up to the limit. Later passes only wait, and
    // start_account clears the instant when it is due.
    if (!a.retry_at) {
      a.retry_at = now + a.retry_delay;
      // Timers advance only when the model is polled, so a repaint is requested for the moment one
      // is due.
      repaint_after(a, a.retry_delay);
      a.retry_delay = std::min<Duration>(a.retry_delay * 2, kMaxRetryDelay);
    } else if (now >= *a.retry_at) {
      observe::log_info(kTarget, "trying to reach the service again");
      start_account(a);
    } else {
      repaint_after(a, *a.retry_at - now);
    }
  }
  // 4. Plan watch.
  if (a.plan_watch) {
    // The watch ends at its deadline or at the first difference from the snapshot. Until then the
    // account is reloaded at the shorter interval, but not while a load is running.
    if (now >= a.plan_watch->deadline) {
      a.plan_watch.reset();
    } else if (!same_plan(entitlement_of(a), a.plan_watch->snapshot)) {
      a.plan_watch.reset();
    } else if (!a.signing_in && elapsed_at_least(a.last_load_at, now, kPlanWatchReload)) {
      start_account_load(a);
    } else {
      repaint_after(a, kPlanWatchReload);
    }
  }
  // 5. Renewal reminder, at most once a run and once a day.
  if (!a.reminder_checked && a.me && !a.stale) {
    // Set before the outcome is known, so the file is read once a run even if no reminder is due.
    a.reminder_checked = true;
    const auto since_1970 = a.clock->wall_now().time_since_epoch();
    // Whole days since 1970, so 172,801 seconds give 2. A clock set before 1970 gives 0.
    const auto today = std::max<std::int64_t>(0, duration_cast<std::chrono::days>(since_1970).count());
    const auto path = a.state_folder / kReminderFile;
    const auto shown = shell::read_setting_file(a.state_folder, kReminderFile).value_or("");
    const auto day = std::to_string(today);
    // The day is written only when the reminder opens, so a day without one does not use it up. A
    // missing file reads as empty and equals no day.
    if (renewal_reminder_text(a, 0) && trim_ascii(shown) != day) {
      a.renewal_reminder_open = true;
      (void)core::write_file_atomically(path, std::string_view(day), 0644);
    }
  }
  // 6. Release check.
  if (!a.last_update_check || elapsed_at_least(*a.last_update_check, now, kReleaseCheckEvery)) start_update_check(a);
  // 7. Telemetry upload.
  if (elapsed_at_least(a.last_upload_at, now, kUploadEvery)) start_event_upload(a);
}

}  // namespace

// An error that did not come from the control plane keeps its text but becomes a network error, so
// callers have one type to handle.
records::ControlError control_error_of(const Error& e) {
  if (const auto* c = e.root_as<records::ControlError>()) return *c;
  return records::ControlError{records::ControlError::Network{e.display()}};
}

// Fills the model from the setup and from disk but starts no task; start_account does that.
void open_account(AccountState& a, AccountSetup setup) {
  a.clock = setup.clock;
  a.state_folder = std::move(setup.state_folder);
  a.runtime = std::move(setup.runtime);
  a.control_plane = std::move(setup.control_plane);
  a.ui_context = std::move(setup.ui_context);
  a.telemetry = std::move(setup.telemetry);
  a.open_url = std::move(setup.open_url);
  // Counting from now keeps the reload and the upload from firing at the first poll.
  a.last_load_at = a.last_upload_at = a.clock->now();
  if (auto cached = read_account_cache(a.state_folder)) {
    a.me = std::move(cached->me);
    a.nodes = std::move(cached->nodes);
    // Marks the cached account as not yet confirmed; a successful load clears this.
    a.stale = true;
  }
  a.chosen_node = read_node_choice(a.state_folder);
  a.favourites.clear();
  if (auto text = shell::read_setting_file(a.state_folder, kFavouritesFile))
    for (auto& id : shell::setting_lines(*text)) a.favourites.emplace(std::move(id));
}

void poll_account_events(AccountState& account, bool connection_busy) {
  account.connection_busy = connection_busy;
  // The busy flag is set before this, because a finished load may start a probe that must not run
  // during connection work. Timers follow the events, so a sign-in answered in this poll is not
  // given up as too slow.
  for (auto& e : account.events_rx.drain()) std::visit(Handler{account}, e);
  run_timers(account);
}

// Logged at the first refusal only, but each one starts a release check, so that there is an
// update to offer.
void on_version_refused(AccountState& a) {
  if (!a.update_required) observe::log_warn(kTarget, "the control plane no longer serves this version");
  a.update_required = true;
  a.update_error.reset();
  start_update_check(a);
}

// A new watch replaces a running one, with a fresh snapshot and deadline.
void watch_plan_change(AccountState& a) { a.plan_watch = PlanWatch{a.clock->now() + kPlanWatchFor, entitlement_of(a)}; }

}  // namespace qel::gui::account
