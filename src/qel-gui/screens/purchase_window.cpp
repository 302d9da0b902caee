/*
 * Draws one frame of the payment prompt and returns what was clicked in it. The plan's first price
 * feeds both the price line and the sign on plain badges, and each payment method becomes a row
 * made of a hit area, a background, a badge and a label. Nothing is kept between calls, so the
 * caller must act on the returned PurchaseChoice at once and pass the placing flag in again each
 * frame.
 */
#include "qel-gui/screens/purchase_window.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/plans_widgets.hpp"

namespace qel::gui::screens {

using kit::Color;
using kit::TextId;
namespace pk = plans_kit;

// Only the first price counts. The amount is in hundredths, so 500 with currency CNY gives "CNY
// 5.00".
std::string purchase_price_text(Offer const& plan) {
  if (plan.prices.empty()) return {};
  auto const& p = plan.prices.front();
  return fmt::format("{} {:.2f}", p.currency, double(p.amount_minor) / 100);
}

// Codes match exactly, in upper case: "usd" falls through to the generic sign, as does a currency
// not listed here.
std::string_view pay_badge_sign(std::string_view currency) {
  // "¥" only for yuan, as on the order's amount line.
  if (currency.empty() || currency == "CNY") return "¥";
  if (currency == "USD") return "$";
  if (currency == "EUR") return "€";
  if (currency == "GBP") return "£";
  return "¤";
}

PayBadge pay_badge(std::string_view paytype) {
  if (paytype == "alipay") return PayBadge::alipay;
  if (paytype == "wechat") return PayBadge::wechat;
  return PayBadge::other;
}

namespace {

// Draws the glyph centred on c: its size is measured first and half of it is taken off each
// coordinate. The huge width limit and zero wrap width keep the text on one line. Both ends of the
// view are passed because a string_view need not end in a zero.
void glyph_badge(kit::FontSet& fonts, ImDrawList& list, ImVec2 c, std::string_view glyph, float size, Color ink) {
  fonts.want(glyph);
  ImFont* f = fonts.fonts().regular;
  ImVec2 const t = f->CalcTextSizeA(size, 1e9f, 0.0f, glyph.data(), glyph.data() + glyph.size());
  list.AddText(f, size, {c.x - t.x / 2, c.y - t.y / 2}, ink.imgui(), glyph.data(), glyph.data() + glyph.size());
}

// The badge is a 24 by 24 square around c. The sign is used only for the plain kind; the two named
// channels have fixed drawings.
void badge(kit::FontSet& fonts, ImDrawList& list, ImVec2 c, PayBadge kind, std::string_view sign) {
  ImVec2 const min{c.x - 12, c.y - 12}, max{c.x + 12, c.y + 12};
  switch (kind) {
    case PayBadge::alipay:
      list.AddRectFilled(min, max, Color::rgb(0x1677ff).imgui(), 6);
      glyph_badge(fonts, list, c, "支", 24 * 0.62f, Color::rgb(0xffffff));
      break;
    case PayBadge::wechat: {
      Color const green = Color::rgb(0x07c160);
      list.AddRectFilled(min, max, green.imgui(), 6);
      // Two chat bubbles, the smaller in front, each with two eyes.
      ImVec2 const big{c.x - 2.5f, c.y - 2}, small{c.x + 4, c.y + 3.5f};
      list.AddCircleFilled(big, 6.5f, IM_COL32_WHITE, 20);
      // The green ring parts the two white bubbles. At radius 5.6 and width 1.2 it spans 5.0 to
      // 6.2, so the white disc of radius 5 drawn next fills exactly its inside. It must come after
      // the big bubble, which it cuts into.
      list.AddCircle(small, 5.6f, green.imgui(), 20, 1.2f);
      list.AddCircleFilled(small, 5, IM_COL32_WHITE, 20);
      for (float dx : {-2.4f, 2.4f}) list.AddCircleFilled({big.x + dx, big.y - 1}, 1.0f, green.imgui(), 8);
      for (float dx : {-1.8f, 1.8f}) list.AddCircleFilled({small.x + dx, small.y - 0.5f}, 0.8f, green.imgui(), 8);
      break;
    }
    case PayBadge::other:
      list.AddRectFilled(min, max, kit::pick(Color::premul(0x1E, 0x1E, 0x1E, 0x1E), Color::straight(0, 0, 0, 22)).imgui(),
                         6);
      // White on the faint grey disappears in the light look: there the
      // glyph takes the primary text colour.
      glyph_badge(fonts, list, c, sign, 24 * 0.6f, kit::pick(Color::rgb(0xffffff), Color::rgb(0x1b1d26)));
      break;
  }
}

}  // namespace

PurchaseChoice purchase_window(kit::FontSet& fonts, kit::Language language, Offer const& plan,
                               std::vector<PayMethod> const& methods, bool placing) {
  auto tr = [&](TextId id) { return kit::text(id, language); };
  float const W = 360;
  PurchaseChoice out;
  pk::begin_prompt_body(W);
  pk::label(fonts, tr(TextId::purchase_title), 18, pk::primary_text(), W, true);
  pk::label(fonts, plan.name + "  " + purchase_price_text(plan), 14, pk::muted(), W);
  pk::gap(8);
  auto& list = *ImGui::GetWindowDrawList();
  // A plan without prices passes an empty currency, which yields the yuan sign.
  std::string_view const sign = pay_badge_sign(plan.prices.empty() ? std::string_view{} : plan.prices.front().currency);
  Color const rest = kit::pick(Color::premul(0x0E, 0x0E, 0x0E, 0x0E), Color::straight(0, 0, 0, 10));
  Color const hover = kit::pick(Color::premul(0x1A, 0x1A, 0x1A, 0x1A), Color::straight(0, 0, 0, 19));
  for (std::size_t i = 0; i < methods.size(); ++i) {
    auto const& m = methods[i];
    if (i > 0) pk::gap(4);
    ImVec2 const min = ImGui::GetCursorScreenPos(), max{min.x + W, min.y + 44};
    bool hovered = false, focused = false;
    if (placing) {
      // Takes the same space as a live row but senses nothing, so the layout does not jump when
      // placing begins.
      ImGui::Dummy({W, 44});
    } else {
      // The rows share the name "pay-row"; the pushed index keeps their ImGui identities apart.
      ImGui::PushID(int(i));
      auto const r = kit::hit_area("pay-row", min, max);
      ImGui::PopID();
      hovered = r.hovered;
      focused = r.focused;
      if (r.clicked) out.paytype = m.paytype;
    }
    // The last value records whether the row can be clicked in this frame.
    pk::record_item({pk::DrawnItem::Kind::row, m.paytype, m.label, min, max, !placing});
    list.AddRectFilled(min, max, (hovered ? hover : rest).imgui(), 10);
    if (focused) list.AddRect(min, max, kit::palette()[7].imgui(), 10, 0, 1.5f);
    float const cy = (min.y + max.y) / 2;
    // The badge covers 14 to 38 points from the row's left edge, which leaves 12 points before the
    // label at 50.
    badge(fonts, list, {min.x + 26, cy}, pay_badge(m.paytype), sign);
    fonts.want(m.label);
    ImVec2 const t = pk::measure(fonts, m.label, 14);
    list.AddText(fonts.fonts().regular, 14, {min.x + 50, cy - t.y / 2}, pk::primary_text().imgui(), m.label.c_str());
  }
  if (placing) pk::label(fonts, tr(TextId::purchase_placing), 14, pk::muted(), W);
  pk::gap(6);
  // Stays clickable while an order is being placed, unlike the rows.
  out.closed = pk::button(fonts, "purchase-later", tr(TextId::purchase_later)).clicked;
  pk::end_prompt_body();
  return out;
}

}  // namespace qel::gui::screens
