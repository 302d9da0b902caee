// The diagnostics export of the settings overview: the about text from the
// App as it is, the export task on the App's runtime, its outcome.

#include <boost/asio/co_spawn.hpp>

#include "qel-gui/app/app.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/connection/texts.hpp"
#include "qel-gui/link/finished_task.hpp"
#include "qel-gui/screens/details.hpp"
#include "qel-gui/screens/settings_account.hpp"
#include "qel-gui/screens/settings_screen.hpp"
#include "qel-gui/shell/diagnostics_package.hpp"
#include "qel-gui/connection/telemetry.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui::screens {

std::string diagnostics_text(app::App& app) {
  shell::AboutInputs in;
  auto const code = shell::language_code(std::uint8_t(app.language));
  in.os = client_info(std::string(code), std::nullopt).os;
  in.state_folder = app.state_folder;
  in.language = std::uint8_t(app.language);
  in.transport = app.settings.transport;
  in.split = app.settings.split;
  in.kill_switch = app.settings.kill_switch;
  // The status line as the window shows it, in the interface language.
  in.status_text = phase_text(connection_view(app), app.text_language());
  auto account = account_diagnostics(app);
  in.control_addresses = std::move(account.control_addresses);
  in.account_id = std::move(account.account_id);
  if (auto const& notice = app.connection.connection_notice) in.last_error = notice->in(app.text_language());
  if (app.connection.service_state <= std::uint8_t(records::ServiceCode::Denied))
    in.service_problem = records::ServiceCode(app.connection.service_state);
  if (auto* host = app.host())
    if (auto status = host->service_link().borrow_run_snapshot())
      in.service_status = std::pair{status->version, status->kill_switch_engaged};
  return shell::about_text(in);
}

void start_diagnostics_export(app::App& app) {
  if (app.diagnostics_task) return;  // one export at a time
  app.diagnostics_result.reset();
  auto about = diagnostics_text(app);
  observe::log_info("qel_gui", "writing the diagnostics package");
  auto* host = app.host();
  if (!host) {
    app.diagnostics_result = std::unexpected(std::string("the service link is not set up"));
    return;
  }
  auto job = shell::fetch_service_logs(host->service_link(), host->runtime().blocking(), app.state_folder,
                                       std::move(about));
  app.diagnostics_task = core::spawn(host->executor(), std::move(job));
}

}  // namespace qel::gui::screens
