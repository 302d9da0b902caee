#pragma once
// The modal prompts over the main window that follow the account: the
// order failure, the purchase window, the payment state, the renewal
// reminder and the update windows, in that order. Each is open while its
// account field holds a value; its answer changes that field.

#include <functional>
#include <string>

#include "qel-gui/account/state.hpp"
#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/kit/texts.hpp"

namespace qel::gui::app {
class App;
}

namespace qel::gui::screens {

// The work the prompts start; each may be empty.
struct PromptHooks {
  std::function<void()> start_plans_load;
  std::function<void()> start_account_load;
  std::function<void()> start_update_check;
  std::function<void()> start_update_download;
  // Spawns the order creation for the plan and the payment channel.
  std::function<void(std::string const& plan_id, std::string const& paytype)> create_order;
  std::function<void(std::string const& url)> open_url;
  std::function<void(std::string const& event, std::string const& properties)> record_telemetry;
};

// Draws the open prompts; true when an update window's Quit was pressed.
bool account_prompts(account::AccountState& account, kit::FontSet& fonts, kit::Language language,
                     bool connection_task, PromptHooks const& hooks);

// The same for the App (only while it holds the account model): on Quit the
// App stops asking before it closes and the window is told to close.
void account_prompts(app::App& app, bool& close_window);

// The hooks the App's prompts and plans page use.
PromptHooks prompt_hooks(app::App& app);

}  // namespace qel::gui::screens
