/*
 * Builds the plain text that describes the program and its state, one label and value per line in
 * a fixed order. Everything variable comes from the AboutInputs it is handed, so equal inputs give
 * equal text. Optional facts are left out when absent, except the service, which has a line in
 * each case.
 */
#include "qel-gui/shell/diagnostics_package.hpp"

#include <fmt/format.h>

#include "qel-core/utf8.hpp"
#include "qel-gui/link/ipc_client.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui::shell {

std::string about_text(const AboutInputs& in) {
  std::string t;
  auto line = [&t](std::string_view label, std::string_view value) { t += fmt::format("{}{}\n", label, value); };
  line("Lumivex ", kDesktopVersion);
  line("platform: ", kPlatform);
  line("os: ", in.os);
  line("state: ", qel::utf8_lossy(in.state_folder.string()));
  line("language: ", language_code(in.language));
  line("transport: ", transport_name(in.transport));
  line("split: ", split_word(in.split));
  line("kill switch: ", in.kill_switch ? "true" : "false");
  line("status: ", in.status_text);
  if (in.control_addresses) line("control: ", fmt::format("{}", fmt::join(*in.control_addresses, ", ")));
  if (in.account_id) line("account: ", *in.account_id);
  if (in.last_error) line("last error: ", *in.last_error);
  // A problem wins over a status when both are set; with neither, the line says the service has
  // not been asked.
  if (in.service_problem) {
    line("service: ", service_problem_text(*in.service_problem));
  } else if (in.service_status) {
    line("service: ", fmt::format("{} (kill switch {})", in.service_status->first,
                                  in.service_status->second ? "holding" : "not holding"));
  } else {
    line("service: ", "not asked yet");
  }
  return t;
}

}  // namespace qel::gui::shell
