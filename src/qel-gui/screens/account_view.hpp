#pragma once
// The content of the account dialog: header, details, plan card, devices
// summary and list, the error line; and the footer row under it.

#include <cstdint>
#include <string>

#include "qel-gui/screens/dialog_kit.hpp"

namespace qel::gui::screens {

// The trimmed nickname, else the e-mail address (even empty), else
// "Guest" or "Member".
std::string display_name(DialogContext const& ctx);
// "Guest" for guests, "Member" without a plan, else the plan's name.
std::string plan_text(DialogContext const& ctx);
// Civil UTC date of Unix seconds, "YYYY-MM-DD".
std::string civil_date(std::int64_t seconds);
// "Devices  3 / 5  ·  2 online".
std::string devices_summary(DialogContext const& ctx, std::size_t online_count);

void account_view(DialogContext const& ctx, std::size_t online_count, account::ActionSlot& slot);
void account_footer_row(DialogContext const& ctx, account::ActionSlot& slot);

}  // namespace qel::gui::screens
