#include "qel-gui/screens/settings_account.hpp"

#include "qel-gui/app/app.hpp"

namespace qel::gui::screens {

void account_header(app::App&) {}
void account_update_row(app::App&) {}
void account_contact_rows(app::App&) {}
void set_telemetry_enabled(app::App&, bool) {}
AccountDiagnostics account_diagnostics(app::App&) { return {}; }

}  // namespace qel::gui::screens
