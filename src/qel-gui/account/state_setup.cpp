/*
 * Builds the account model in dependency order: the device identity goes into the control-plane
 * client, the client's channel goes into the telemetry queue, and client and queue join the setup
 * that open_account receives. control_addresses works apart from this and yields the comma-joined
 * form that open_window_account takes as setup.addresses.
 */
#include "qel-gui/account/state_setup.hpp"

#include "qel-control/addresses.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-control/identity_file.hpp"
#include "qel-gui/shell/settings_files.hpp"
#include "qel-gui/connection/telemetry.hpp"

#ifndef QEL_CONTROL_PLANE
#define QEL_CONTROL_PLANE ""
#endif

namespace qel::gui::account {
namespace {

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ",";
    out += a;
  }
  return out;
}

}  // namespace

std::string_view built_in_control_plane() { return QEL_CONTROL_PLANE; }

std::string control_addresses(const std::filesystem::path& state_folder, std::string_view built_in) {
  if (auto text = shell::read_setting_file(state_folder, kControlFile))
    if (auto from_file = control::parse_control_addresses(*text); !from_file.empty()) return joined(from_file);
  return joined(control::parse_control_addresses(built_in));
}

Result<WindowAccountOpened> open_window_account(std::optional<AccountState>& slot, WindowAccountSetup setup) {
  const auto folder = setup.model.state_folder;
  std::error_code ec;
  WindowAccountOpened out;
  // Has to be asked before load_or_create_identity, which may create the identity. If the query
  // itself fails, exists returns false and the start counts as a first run.
  out.first_run = !std::filesystem::exists(folder / "identity.key", ec);
  auto identity = control::load_or_create_identity(folder);
  if (!identity) return fail(std::move(identity.error()));
  auto control = control::ControlPlane::open(setup.addresses, std::move(*identity), folder);
  if (!control) return fail(std::move(control.error()));
  auto telemetry = std::make_shared<Telemetry>(client_info(setup.language_code, (*control)->channel()));
  setup.model.control_plane = *control;
  setup.model.telemetry = telemetry;
  // Replaces a model already in the slot. Both fallible steps are behind us, so a failed open
  // leaves the slot as it was.
  slot.emplace(*setup.model.clock);
  open_account(*slot, std::move(setup.model));
  telemetry->set_enabled(setup.usage_statistics);
  return out;
}

}  // namespace qel::gui::account
