#pragma once
// The only way account work begins: each starter checks and marks the
// account model, copies what its task needs and spawns it detached. The
// task's one event, taken in by poll_account_events, clears the mark, so the
// starters guarded by one may be called every frame.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qel-core/async/worker_pool.hpp"
#include "qel-gui/account/state.hpp"

namespace qel::gui::account {

// Where the account tasks run. The name tells tests and logs which task it
// is; nothing waits for a task or cancels it.
class AccountRuntime {
 public:
  virtual ~AccountRuntime() = default;
  virtual void spawn(std::string_view task, boost::asio::awaitable<void> body) = 0;
  // The blocking pool the latency probe resolves names on.
  virtual core::WorkerPool& blocking() = 0;
};

// Spawns on the executor (the window's runtime).
std::shared_ptr<AccountRuntime> executor_runtime(boost::asio::any_io_executor ex, core::WorkerPool& blocking);

// What a task gets of the model: the control plane, a sender and the repaint.
AccountTaskContext task_context(const AccountState& account);
// Spawns one task on the model's runtime (nothing without one).
void spawn_account_task(const AccountState& account, std::string_view name, boost::asio::awaitable<void> body);

void start_account(AccountState& account);
// The site information and the payment methods, each while it is not known
// and no fetch of it runs: at start, and after every account load that
// succeeds, so that what a start without the control plane missed comes
// with the first answer.
void start_site_fetches(AccountState& account);
void start_account_load(AccountState& account);
void start_order_poll(AccountState& account);
void start_claim_daily(AccountState& account);
void start_plans_load(AccountState& account);
void start_update_check(AccountState& account);
void start_event_upload(AccountState& account);
void start_update_download(AccountState& account);
void start_address_probe(AccountState& account);
// POST /devices for an account without a device id.
void start_device_registration(AccountState& account);

// (address, label) of the site's support, or none; the label as the site
// gives it, empty when it gives none (the screens word that in the
// interface language).
std::optional<std::pair<std::string, std::string>> support_link(const AccountState& account);

}  // namespace qel::gui::account
