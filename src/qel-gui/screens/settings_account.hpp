#pragma once
// The parts of the settings overview that read the account model: the
// account header, the update row, the contact rows, the telemetry switch
// and the account lines of the diagnostics text. Without an account model
// each draws or gives nothing.

#include <optional>
#include <string>
#include <vector>

namespace qel::gui::app {
class App;
}

namespace qel::gui::screens {

void account_header(app::App& app);
void account_update_row(app::App& app);
void account_contact_rows(app::App& app);
void set_telemetry_enabled(app::App& app, bool on);

struct AccountDiagnostics {
  std::optional<std::vector<std::string>> control_addresses;
  std::optional<std::string> account_id;
};
AccountDiagnostics account_diagnostics(app::App& app);

}  // namespace qel::gui::screens
