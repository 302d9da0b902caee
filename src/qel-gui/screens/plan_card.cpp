/*
 * Draws the plan card from the account in the dialog context and finishes with a wrapping row of
 * buttons. Without an entitlement it shows a headline and a hint; with one it shows the plan's
 * name and leaves the usage figures to a callback in the context. A click writes an action into
 * the slot and nothing is carried out here. The context's account pointer must be set, as it is
 * dereferenced at once.
 */
#include "qel-gui/screens/plan_card.hpp"

#include <fmt/format.h>

#include <vector>

#include "qel-gui/kit/rows.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/account_draw.hpp"

namespace qel::gui::screens {

using kit::TextId;

namespace {

void plan_buttons_row(DialogContext const& ctx, account::ActionSlot& slot) {
  auto const& me = *ctx.me;
  bool const claimable = me.daily_free && me.daily_free->claimable;
  // text is only a view, so the translated string has to last until the button loop has finished.
  struct Item {
    char const* id;
    std::string_view text;
    ButtonOptions o;
    int what;  // 0 claim, 1 purchase, 2 redeem
  };
  ImVec2 const pad{14, 5};
  std::vector<Item> items;
  // Claim gives way only when Renew will be shown. A claimable account with a plan but no purchase
  // link gets Claim and Redeem; with both it gets Renew and Redeem; with a link but no plan it
  // gets Claim, Buy and Redeem.
  if (claimable && (!me.purchase_url || !me.entitlement))
    items.push_back({"claim", ctx.tr(TextId::dlg_claim_free_time),
                     {.look = ButtonLook::primary, .enabled = !ctx.daily_claiming, .padding = pad}, 0});
  if (me.purchase_url) {
    if (me.entitlement)
      items.push_back({"renew", ctx.tr(TextId::dlg_renew), {.look = ButtonLook::primary, .padding = pad}, 1});
    else
      items.push_back({"buy", ctx.tr(TextId::dlg_buy_a_plan), {.padding = pad}, 1});
  }
  items.push_back({"redeem", ctx.tr(TextId::dlg_redeem_a_code), {.padding = pad}, 2});
  ImVec2 const origin = ImGui::GetCursorScreenPos();
  kit::WrappingRow row(origin, content_width(), {8, 6});
  float bottom = origin.y;
  for (auto const& it : items) {
    // Measured with the same options the button is drawn with, so the padding counts when the row
    // decides whether to wrap.
    ImVec2 const sz = button_size(it.text, it.o);
    ImVec2 const at = row.place(sz);
    ImGui::SetCursorScreenPos(at);
    if (button(it.id, it.text, it.o)) {
      // Dereferencing the link is valid because items of kind 1 are added only when purchase_url
      // is set.
      if (it.what == 0) slot.write(account::action::ClaimDaily{});
      else if (it.what == 1) slot.write(account::action::OpenPurchase{*me.purchase_url});
      else slot.write(account::action::Open{account::RedeemForm{}});
    }
    bottom = std::max(bottom, at.y + sz.y);
  }
  // The spinner takes the next place in the same flow, so it can wrap to a line of its own and
  // must count towards bottom.
  if (ctx.daily_claiming) {
    ImVec2 const at = row.place({18, 18});
    ImGui::SetCursorScreenPos(at);
    busy_spinner();
    bottom = std::max(bottom, at.y + 18);
  }
  // Reserves the whole wrapped block from its origin, since the cursor otherwise stays wherever
  // the last button left it.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy({content_width(), bottom - origin.y});
}

}  // namespace

void plan_card(DialogContext const& ctx, std::size_t online_count, account::ActionSlot& slot) {
  auto const& me = *ctx.me;
  ImFont* bold = ctx.fonts ? ctx.fonts->bold : nullptr;
  if (!me.entitlement) {
    label(ctx.tr(ctx.is_guest() ? TextId::dlg_guest_no_plan : TextId::dlg_no_plan), 16, amber(), bold);
    space(2);
    if (me.daily_free && me.daily_free->claimable)
      muted_text(fmt::format(fmt::runtime(ctx.tr(TextId::dlg_claim_hint)), me.daily_free->minutes));
    else
      muted_text(ctx.tr(TextId::dlg_redeem_or_buy));
  } else {
    // Crown box 18 x 14, 6 points, the plan name.
    ImVec2 const p = ImGui::GetCursorScreenPos();
    std::string const& plan = me.entitlement->plan;
    ImFont* f = bold ? bold : ImGui::GetFont();
    ImVec2 const t = f->CalcTextSizeA(16, 1e9f, 0, plan.c_str());
    // The taller of icon and text sets the height and both are centred in it: text 20 high puts
    // the icon 3 lower and the text at 0.
    float const h = std::max(14.0f, t.y);
    paint_small_icon(*ImGui::GetWindowDrawList(), {p.x, p.y + (h - 14) / 2}, {p.x + 18, p.y + (h + 14) / 2},
                kit::gold_color());
    ImGui::GetWindowDrawList()->AddText(f, 16, {p.x + 24, p.y + (h - t.y) / 2}, kit::gold_color().imgui(),
                                        plan.c_str());
    // Painting on the draw list does not move the cursor, so the row's space is claimed here.
    ImGui::Dummy({24 + t.x, h});
    space(4);
    if (ctx.plan_usage) ctx.plan_usage(*me.entitlement, me.devices.size(), online_count, content_width());
  }
  space(10);
  plan_buttons_row(ctx, slot);
}

}  // namespace qel::gui::screens
