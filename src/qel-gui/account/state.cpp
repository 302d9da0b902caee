#include "qel-gui/account/state.hpp"

namespace qel::gui::account {

client::ControlError control_error_of(const Error& e) {
  if (const auto* c = e.root_as<client::ControlError>()) return *c;
  return client::ControlError{client::ControlError::Network{e.display()}};
}

void open_account(AccountState&, AccountSetup) {}
void poll_account_events(AccountState& account, bool connection_busy) { account.connection_busy = connection_busy; }
void on_version_refused(AccountState&) {}
void watch_plan_change(AccountState&) {}
std::optional<std::string> renewal_reminder_text(const AccountState&, int) { return std::nullopt; }
std::optional<std::string> account_error_text(const AccountState&, int, bool) { return std::nullopt; }
std::pair<std::string, std::string> member_label(const AccountState&, int) { return {}; }

}  // namespace qel::gui::account
