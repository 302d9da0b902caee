/*
 * Begins the account's background work from the model's present state. A starter checks whether
 * the work is wanted, sets the marks and times that the timers and screens read, and passes a
 * coroutine to the model's runtime. Results come back later as events, so the starters return at
 * once. Marks are set before spawning, which keeps a second call from starting the same guarded
 * work twice.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-gui/account/starters.hpp"

#include <system_error>

#include "qel-control/control_plane.hpp"
#include "qel-gui/account/probe.hpp"
#include "qel-gui/account/release.hpp"
#include "qel-gui/account/tasks.hpp"
#include "qel-gui/account/telemetry_upload.hpp"
#include "qel-gui/account/update_download.hpp"

namespace qel::gui::account {

namespace asio = boost::asio;

namespace {

// Keeps only a pointer to the pool, so the pool must outlive this object. The task name is not
// used here.
class ExecutorRuntime final : public AccountRuntime {
 public:
  ExecutorRuntime(asio::any_io_executor ex, core::WorkerPool& blocking) : ex_(std::move(ex)), blocking_(&blocking) {}
  void spawn(std::string_view, asio::awaitable<void> body) override { spawn_task(ex_, std::move(body)); }
  core::WorkerPool& blocking() override { return *blocking_; }

 private:
  asio::any_io_executor ex_;
  core::WorkerPool* blocking_;
};

// A model without a control plane counts as having no session.
bool has_session(const AccountState& a) { return a.control_plane && a.control_plane->has_session(); }

}  // namespace

std::shared_ptr<AccountRuntime> executor_runtime(asio::any_io_executor ex, core::WorkerPool& blocking) {
  return std::make_shared<ExecutorRuntime>(std::move(ex), blocking);
}

AccountTaskContext task_context(const AccountState& account) {
  AccountTaskContext ctx;
  ctx.control = account.control_plane;
  ctx.events = account.events_tx;
  // The repaint is set only when there is a UI callback. It holds its own copy, so it does not
  // depend on the model staying in place.
  if (auto ui = account.ui_context) ctx.repaint = [ui = std::move(ui)] { ui(std::chrono::milliseconds(0)); };
  return ctx;
}

void spawn_account_task(const AccountState& account, std::string_view name, asio::awaitable<void> body) {
  // Without a runtime the coroutine is destroyed before its first step, and no event follows.
  if (account.runtime) account.runtime->spawn(name, std::move(body));
}

// Clearing the error and the retry instant ends the current wait, so the next failure sets a new
// one. With a session the account is loaded directly; otherwise a guest sign-in comes first and
// its event starts the load.
void start_account(AccountState& account) {
  account.last_error.reset();
  account.retry_at.reset();
  start_site_fetches(account);
  if (has_session(account)) {
    start_account_load(account);
    return;
  }
  account.signing_in = true;
  account.signing_in_since = account.clock->now();
  spawn_account_task(account, "guest_sign_in", guest_sign_in_task(task_context(account)));
}

void start_site_fetches(AccountState& account) {
  // A failed fetch leaves no site, or no payment methods.
  if (!account.site && !account.site_fetching) {
    account.site_fetching = true;
    spawn_account_task(account, "site", site_task(task_context(account)));
  }
  if (!account.pay_methods_known && !account.pay_methods_fetching) {
    account.pay_methods_fetching = true;
    spawn_account_task(account, "pay_methods", pay_methods_task(task_context(account)));
  }
}

// Also serves the reloads of an account already shown, so signing_in means that a load is running
// too.
void start_account_load(AccountState& account) {
  if (!has_session(account)) return;
  account.signing_in = true;
  const auto now = account.clock->now();
  // A start time already set by the guest sign-in is kept, so the give-up limit covers sign-in and
  // load together. With an account present, no start time is set.
  if (!account.me && !account.signing_in_since) account.signing_in_since = now;
  // The reload interval counts from the start of a load, not from its answer.
  account.last_load_at = now;
  spawn_account_task(account, "account_load", load_account_task(task_context(account)));
}

// One request, not a loop: the handler of its answer calls this again while the order is open.
void start_order_poll(AccountState& account) {
  if (!account.current_order) return;
  spawn_account_task(account, "order_poll", order_state_task(task_context(account), account.current_order->order_no));
}

void start_claim_daily(AccountState& account) {
  if (account.daily_claiming) return;
  account.daily_claiming = true;
  spawn_account_task(account, "claim_daily", claim_daily_task(task_context(account)));
}

void start_plans_load(AccountState& account) {
  account.plans = PlansLoading{};
  spawn_account_task(account, "plans", plans_task(task_context(account)));
}

void start_update_check(AccountState& account) {
  // Noted before the answer is known, so a failing check waits the full interval instead of
  // running again at the next poll.
  account.last_update_check = account.clock->now();
  account.release_check_failed.reset();
  spawn_account_task(account, "release_check", release_check_task(task_context(account)));
}

void start_event_upload(AccountState& account) {
  // Noted even when nothing is sent, so an empty queue or a missing session is looked at again
  // only after a full interval.
  account.last_upload_at = account.clock->now();
  if (!account.telemetry || account.telemetry->batch(1).empty()) return;
  if (!has_session(account)) return;
  spawn_account_task(account, "event_upload", telemetry_send_task(account.control_plane, account.telemetry));
}

void start_update_download(AccountState& account) {
  if (!account.release_offer) return;
  account.update_error.reset();
  account.update_downloading = true;
  auto root = account.temp_root;
  if (root.empty()) {
    // The error code form is used so that a missing temporary folder does not throw.
    std::error_code ec;
    root = std::filesystem::temp_directory_path(ec);
  }
  spawn_account_task(account, "update_download",
                     download_update_task(task_context(account), *account.release_offer, std::move(root),
                                          account.update_options));
}

void start_address_probe(AccountState& account) {
  // The runtime is tested here, and not left to spawn_account_task, because its pool is needed
  // below. The mark is set after these tests, since only a finished probe clears it.
  if (account.connection_busy || account.probe_busy || account.nodes.empty() || !account.runtime) return;
  account.probe_busy = true;
  ProbeContext probe{&account.runtime->blocking(), account.clock};
  spawn_account_task(account, "address_probe", probe_nodes_task(task_context(account), probe, account.nodes));
}

// Has no guard of its own; account_loaded keeps device_registered_asked to avoid repeated
// requests.
void start_device_registration(AccountState& account) {
  spawn_account_task(account, "device_registration", bind_device_task(task_context(account)));
}

std::optional<std::pair<std::string, std::string>> support_link(const AccountState& account) {
  if (!account.site || account.site->support_url.empty()) return std::nullopt;
  return std::pair{account.site->support_url, account.site->support_label};
}

}  // namespace qel::gui::account
