#pragma once
// How the window opens its account model: the control-plane addresses
// ("control.txt", else the address this build was given), the device
// identity, the control-plane client and the usage event queue, then the
// model itself. Without an address the window runs without accounts.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel-core/error.hpp"
#include "qel-gui/account/state.hpp"

namespace qel::gui::account {

inline constexpr std::string_view kControlFile = "control.txt";

// The address this build was given (a CMake option); empty: none.
std::string_view built_in_control_plane();

// The accepted addresses of "control.txt" joined with ",", else those of
// built_in; empty when neither names one.
std::string control_addresses(const std::filesystem::path& state_folder, std::string_view built_in);

struct WindowAccountSetup {
  std::string addresses;  // joined with ","
  AccountSetup model;     // everything but the control plane and telemetry
  std::string language_code;  // "en", "zh-Hans" or "zh-Hant"
  bool usage_statistics = true;
};

// Identity, client, telemetry and the model; the model is not started.
// Fails when the identity cannot be read or made or the client not opened.
// first_run: no identity existed before.
struct WindowAccountOpened {
  bool first_run = false;
};
Result<WindowAccountOpened> open_window_account(std::optional<AccountState>& slot, WindowAccountSetup setup);

}  // namespace qel::gui::account
