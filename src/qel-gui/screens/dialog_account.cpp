// The account and profile dialogs.

#include <imgui_internal.h>

#include <algorithm>

#include "qel-gui/kit/rows.hpp"
#include "qel-gui/screens/account_view.hpp"
#include "qel-gui/screens/dialog_panels.hpp"
#include "qel-gui/screens/profile_cards.hpp"

namespace qel::gui::screens {

using kit::TextId;

// The greatest height of the scroll area. A window 700 high gives 520; one 400 high would give 220
// and is raised to 260. An unknown height gives 420.
float account_scroll_height(std::optional<float> inner) {
  if (!inner) return 420;
  return std::max(260.0f, *inner - 180);
}

void account_dialog_panel(DialogContext const& ctx, account::ActionSlot& slot) {
  begin_panel(400);
  // The panel has already begun, so this early return must end it as well. The close is only
  // requested through the slot.
  if (!ctx.me) {
    slot.write(account::action::Close{});
    end_panel();
    return;
  }
  auto const online = std::size_t(std::count_if(ctx.me->devices.begin(), ctx.me->devices.end(),
                                                 [](auto const& d) { return d.online; }));
  heading_text(ctx, ctx.tr(TextId::dlg_account));
  // The scroll area is as tall as its content was in the last frame, up to
  // its greatest height.
  float const limit = account_scroll_height(ctx.window_inner_height);
  // Storage and key are taken from the outer window, before the child begins; asked for inside the
  // child, both would be the child's own.
  ImGuiStorage* store = ImGui::GetStateStorage();
  ImGuiID const key = ImGui::GetID("account-scroll-content");
  // Nothing is stored in the first frame, so the limit itself is used. With a limit of 520 and
  // content 300 high, the area is 520 once and 300 from the next frame on.
  float const height = std::min(limit, store->GetFloat(key, limit));
  // The toolkit keeps a child's scroll while it is hidden: opened again,
  // the dialog starts at its top.
  if (ImGui::IsWindowAppearing()) ImGui::SetNextWindowScroll({0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::BeginChild("account-scroll", {400, height}, false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoNav);
  // BeginChild has read the padding by now, so it is popped before the content could pass it on to
  // windows of its own.
  ImGui::PopStyleVar();
  // The child is a window with its own cursor and wrap position, so the panel is begun again
  // inside it.
  begin_panel(400);
  account_view(ctx, online, slot);
  end_panel();
  // Must be read before EndChild, while the cursor is still the child's. The value includes the
  // scroll offset, so scrolling does not change the measured height.
  float const content = ImGui::GetCursorPosY();
  ImGui::EndChild();
  store->SetFloat(key, content);
  space(8);
  account_footer_row(ctx, slot);
  end_panel();
}

void profile_panel(DialogContext const& ctx, account::ProfileForm& form, account::ActionSlot& slot) {
  begin_panel(400);
  if (!ctx.me) {
    slot.write(account::action::Close{});
    end_panel();
    return;
  }
  heading_text(ctx, ctx.tr(TextId::dlg_profile));
  muted_text(ctx.tr(TextId::dlg_nickname));
  begin_card(neutral_card());
  nickname_card(ctx, form, slot);
  end_card();
  space(6);
  muted_text(ctx.tr(TextId::dlg_email));
  begin_card(neutral_card());
  email_card(ctx, form, slot);
  end_card();
  space(6);
  muted_text(ctx.tr(TextId::dlg_password));
  begin_card(neutral_card());
  password_card(ctx, form, slot);
  end_card();
  muted_text(ctx.tr(TextId::dlg_phones_unsupported));
  error_line(ctx, false);
  // Shown only when nothing runs and the last action did not fail, so an old success never stands
  // beside a newer error. A saved value other than "nickname" and "email" gets the password text.
  if (form.saved && !ctx.has_error && !ctx.busy) {
    TextId const id = *form.saved == "nickname" ? TextId::dlg_nickname_saved
                      : *form.saved == "email"  ? TextId::dlg_email_bound
                                                : TextId::dlg_password_saved;
    label(ctx.tr(id), 14, accent());
  }
  space(8);
  profile_back_button(ctx, slot);
  end_panel();
}

}  // namespace qel::gui::screens
