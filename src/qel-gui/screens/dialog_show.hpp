#pragma once
// The account dialog host as the App calls it once per frame: the account
// model's dialog, busy flag and error in, its tasks started on the model's
// runtime.

#include "qel-gui/account/state.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/screens/dialog_host.hpp"

namespace qel::gui::screens {

// Starts the account task of a task action on the model's runtime.
void start_dialog_task(account::AccountState const& account, account::DialogAction&& action);

// Draws the open dialog of the App's account model and carries out its action.
void show_dialog(app::App& app, window::FrameContext& frame);

}  // namespace qel::gui::screens
