#pragma once
// The account model: what the window knows of the account, the node list,
// plans, payments, the order being paid and the latest release, with the
// timers that keep it fresh. One plain struct on the UI thread; the tasks
// never touch it: each hands back one AccountEvent, which
// poll_account_events takes in once per frame, then it runs the timers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel-records/account.hpp"
#include "qel-records/node.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-gui/account/dialog.hpp"
#include "qel-gui/account/event.hpp"
#include "qel-gui/account/node_choice.hpp"
#include "qel-gui/account/update_download.hpp"
#include "qel-gui/records/store.hpp"

namespace qel::control {
class ControlPlane;
}
namespace qel::gui {
class Telemetry;
}

namespace qel::gui::account {

// Where the account tasks run (declared with the starters).
class AccountRuntime;

using SteadyTime = core::Clock::SteadyTime;
using Duration = core::Clock::Duration;

// Asks the window for a frame after the delay (0: as soon as it can); safe
// from any thread; may be empty.
using UiContext = std::function<void(std::chrono::milliseconds after)>;

// The plan list: no fetch answered yet, the offers, or why the fetch failed.
struct PlansLoading {
  friend bool operator==(const PlansLoading&, const PlansLoading&) = default;
};
using PlansSlot = std::variant<PlansLoading, std::vector<Offer>, records::ControlError>;

// While set, the account is reloaded until the plan differs from the
// snapshot or the deadline passes.
struct PlanWatch {
  SteadyTime deadline;
  std::optional<records::Entitlement> snapshot;
};

inline constexpr auto kFirstRetryDelay = std::chrono::seconds(5);
inline constexpr auto kMaxRetryDelay = std::chrono::seconds(60);
inline constexpr auto kSignInGiveUp = std::chrono::seconds(40);
inline constexpr auto kReloadEvery = std::chrono::seconds(60);
inline constexpr auto kPlanWatchFor = std::chrono::seconds(600);
inline constexpr auto kPlanWatchReload = std::chrono::seconds(5);
inline constexpr auto kReleaseCheckEvery = std::chrono::seconds(21600);
inline constexpr auto kUploadEvery = std::chrono::seconds(60);
inline constexpr std::string_view kReminderFile = "renewal-reminded.txt";
inline constexpr std::string_view kFavouritesFile = "favorites.txt";

// The node choice's part (nodes, chosen_node, latencies, set_aside,
// connection_busy, node_change_pending, state_folder, clock) is the base.
struct AccountState : NodeChoice {
  AccountState() = default;
  explicit AccountState(core::Clock& c) {
    clock = &c;
    last_load_at = last_upload_at = c.now();
  }
  AccountState(const AccountState&) = delete;
  AccountState& operator=(const AccountState&) = delete;

  // Handles the shell gives; tasks get clones of them.
  std::shared_ptr<AccountRuntime> runtime;
  AccountEvents events_rx;
  AccountSender events_tx = events_rx.sender();
  std::shared_ptr<control::ControlPlane> control_plane;
  UiContext ui_context;
  std::shared_ptr<Telemetry> telemetry;
  // Opens the payment page of a new order (the shell's open_url).
  std::function<void(const std::string& url)> open_url;
  // How updates are fetched and checked, and the temporary folder they go
  // under (empty: the system's).
  UpdateOptions update_options;
  std::filesystem::path temp_root;

  // What is known.
  std::optional<records::Me> me;
  std::optional<Offer> purchase_window;  // the purchase window is open while set
  std::optional<PayOrder> current_order;
  std::optional<records::ControlError> last_error;     // sign-in, load or daily claim
  std::optional<records::ControlError> dialog_error;   // the last dialog action
  std::optional<records::ControlError> order_failure;  // the last order creation
  std::optional<PlanWatch> plan_watch;
  PlansSlot plans;
  std::vector<PayMethod> pay_methods;
  std::optional<Release> release_offer;
  // Whether the last release check failed; none while it runs.
  std::optional<bool> release_check_failed;
  std::optional<std::string> update_error;
  std::optional<std::filesystem::path> update_file;
  std::optional<std::string> dismissed_version;
  std::optional<Site> site;
  Dialog dialog;
  std::set<std::string, std::less<>> favourites;

  // Timers.
  SteadyTime last_load_at = clock->now();
  Duration retry_delay = kFirstRetryDelay;
  SteadyTime last_upload_at = clock->now();
  std::optional<SteadyTime> signing_in_since;
  std::optional<SteadyTime> retry_at;
  std::optional<SteadyTime> last_update_check;
  std::optional<SteadyTime> daily_claimed_at;

  // Marks.
  bool signing_in = false;  // a guest sign-in or an account load is in flight
  bool device_has_account = false;
  bool dialog_busy = false;
  bool probe_busy = false;
  bool stale = false;            // what is shown is not current (cache, or a failed load)
  bool session_refused = false;  // the session was refused while an account was held
  bool update_required = false;
  bool renewal_reminder_open = false;
  bool reminder_checked = false;
  bool device_registered_asked = false;
  bool update_downloading = false;
  bool daily_claiming = false;
  bool order_creating = false;
  bool site_fetching = false;         // a site fetch runs
  bool pay_methods_fetching = false;  // a payment-method fetch runs
  bool pay_methods_known = false;     // the last one was answered
  // Requests of the screens, served by the per-frame logic
  // (node_change_pending is the node choice's).
  bool connect_requested = false;
  bool plans_requested = false;
  std::uint8_t refused_count = 0;  // "unauthorized" loads in a row answered by a new sign-in
};

// What the shell hands the model when the window opens.
struct AccountSetup {
  std::filesystem::path state_folder;
  std::shared_ptr<AccountRuntime> runtime;
  std::shared_ptr<control::ControlPlane> control_plane;
  UiContext ui_context;
  std::shared_ptr<Telemetry> telemetry;
  std::function<void(const std::string& url)> open_url;
  core::Clock* clock = &core::system_clock();
};

// The model as the window opens it: the cache (marked stale), node.txt and
// favorites.txt read; nothing started yet (the shell calls start_account).
void open_account(AccountState& account, AccountSetup setup);

// Takes in every waiting event, then runs the timers; never waits.
void poll_account_events(AccountState& account, bool connection_busy);
// The control plane refused this program version.
void on_version_refused(AccountState& account);
// Reloads until the plan changes, for at most 600 s.
void watch_plan_change(AccountState& account);

// The renewal reminder line in the language, or none.
std::optional<std::string> renewal_reminder_text(const AccountState& account, int language);
// The text of dialog_error under a dialog panel, or none.
std::optional<std::string> account_error_text(const AccountState& account, int language, bool redeem_wording);
// (account label, plan label) for the side menu.
std::pair<std::string, std::string> member_label(const AccountState& account, int language);

// A failed task's error as the slots keep it (a failure that is not the
// control plane's counts as a network failure).
records::ControlError control_error_of(const Error& e);

}  // namespace qel::gui::account
