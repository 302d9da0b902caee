#pragma once
// The account dialog host: draws the open dialog as a modal every frame
// and carries out the one action its panel asked for.

#include <functional>
#include <optional>

#include "qel-gui/screens/dialog_panels.hpp"

namespace qel::gui::screens {

// What carrying an action out may touch, besides the dialog itself.
struct DialogEffects {
  std::function<void(std::string const& url)> open_url;
  std::function<void()> watch_plan_change;
  std::function<void()> start_claim_daily;
  // Starts the task of a task action; the action is moved in.
  std::function<void(account::DialogAction&&)> start_task;
};

// The modal window id of each dialog kind; none for no dialog.
char const* dialog_window_id(account::Dialog const& d);

// Draws `dialog` (taken out of the account model) with its panel and
// leaves the action of this frame in the slot.
void draw_dialog(account::Dialog& dialog, DialogContext const& ctx, account::ActionSlot& slot);

// Carries an action out on the model's dialog, busy flag and error.
void carry_out(account::DialogAction action, account::Dialog& model_dialog, bool& dialog_busy,
               std::function<void()> const& clear_error, DialogEffects const& effects);

// One frame of the host: take the dialog out (leaving None), draw it, put
// it back, then carry the action out.
void host_frame(account::Dialog& model_dialog, bool& dialog_busy, std::function<void()> const& clear_error,
                DialogContext const& ctx, DialogEffects const& effects);

}  // namespace qel::gui::screens
