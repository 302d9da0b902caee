/*
 * Draws the plans page anew each frame and carries out what was clicked. plans_page takes a view
 * of the account, hands it to draw_plans_page and gives the returned actions to apply_plans_page,
 * the step that writes to the account and calls the hooks. The view borrows the entitlement, the
 * offers and the error by pointer, so the account must stay unchanged while it is drawn.
 * offer_grid and offer_card_origin hold the card geometry, which offer_cards uses to place the
 * cards and to reserve their space.
 */
#include "qel-gui/screens/plans_page.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "qel-gui/account/texts.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/plan_usage.hpp"
#include "qel-gui/screens/plans_prompts.hpp"
#include "qel-gui/screens/plans_widgets.hpp"

namespace qel::gui::screens {

using kit::Color;
using kit::TextId;
namespace pk = plans_kit;

// Rounds the row count up: 7 offers at width 820 give 3 columns, (7 + 2) / 3 = 3 rows, cards (820
// - 20) / 3 = 266.7 wide and a height of 450 + 20 = 470.
OfferGrid offer_grid(float width, std::size_t n) {
  OfferGrid g;
  g.columns = width >= 820 ? 3 : 2;
  g.rows = int((n + std::size_t(g.columns) - 1) / std::size_t(g.columns));
  g.card_width = (width - 10 * float(g.columns - 1)) / float(g.columns);
  // With no rows the formula would give -10, hence the separate 0.
  g.height = g.rows == 0 ? 0 : 150 * float(g.rows) + 10 * float(g.rows - 1);
  return g;
}

// Fills row by row, left to right. The 160 is the card height plus the gap in offer_grid, so they
// must change together; index 4 in 3 columns lands in column 1, row 1, at y 160.
ImVec2 offer_card_origin(OfferGrid const& g, std::size_t i) {
  auto const c = std::size_t(g.columns);
  return {float(i % c) * (g.card_width + 10), float(i / c) * 160};
}

// Shows the first price alone, its minor amount divided by 100: 1999 reads 19.99 after the
// currency.
std::string offer_price_text(Offer const& offer, kit::Language language) {
  if (offer.prices.empty()) return std::string(kit::text(TextId::plans_price_on_page, language));
  auto const& p = offer.prices.front();
  return fmt::format("{} {:.2f}", p.currency, double(p.amount_minor) / 100);
}

// Gives two to four lines: an absent duration or traffic drops its line and the later ones move
// up.
std::vector<std::string> offer_detail_lines(Offer const& offer, kit::Language language) {
  auto tr = [&](TextId id) { return kit::text(id, language); };
  std::vector<std::string> out;
  if (offer.duration_days) out.push_back(fmt::format("{} {}", *offer.duration_days, tr(TextId::plans_days)));
  if (offer.traffic_bytes) out.push_back(byte_amount_text(*offer.traffic_bytes));
  out.push_back(fmt::format("{} {}", tr(TextId::plans_down), speed_text(int(language), offer.down_kbps)));
  out.push_back(fmt::format("{} {}  ·  {} {}", offer.max_devices, tr(TextId::plans_devices_word), offer.max_online,
                            tr(TextId::plans_online_word)));
  return out;
}

namespace {

Color card_fill() { return kit::pick(Color::premul(0x0E, 0x0E, 0x0E, 0x0E), Color::straight(0, 0, 0, 10)); }
Color card_hover() { return kit::pick(Color::premul(0x1A, 0x1A, 0x1A, 0x1A), Color::straight(0, 0, 0, 19)); }

void section_heading(kit::FontSet& fonts, std::string_view text) {
  pk::gap(2);
  pk::label(fonts, text, 14, pk::muted());
}

// A card around what body draws: margins 18 / 14, corners 12, the faint
// fill drawn under the content once its height is known.
template <class Body>
void card(Body&& body) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  auto& list = *w->DrawList;
  ImVec2 const start = ImGui::GetCursorScreenPos();
  float const width = ImGui::GetContentRegionAvail().x;
  // The content is drawn into channel 1 before the fill goes into channel 0; merging puts channel
  // 0 first, so the fill lies behind. Channel splits on one draw list do not nest, so body must
  // not split this list.
  list.ChannelsSplit(2);
  list.ChannelsSetCurrent(1);
  // Both right edges move in by the margin so that text wrapped at the available width stops
  // there: a card 600 wide leaves 564 for body. They are window state and must be restored
  // afterwards.
  float const right = w->ContentRegionRect.Max.x, work = w->WorkRect.Max.x;
  w->ContentRegionRect.Max.x = start.x + width - 18;
  w->WorkRect.Max.x = start.x + width - 18;
  ImGui::SetCursorScreenPos({start.x + 18, start.y + 14});
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  // After EndGroup the last item is the whole group, so this is where the content ends.
  float const bottom = ImGui::GetItemRectMax().y + 14;
  w->ContentRegionRect.Max.x = right;
  w->WorkRect.Max.x = work;
  list.ChannelsSetCurrent(0);
  list.AddRectFilled(start, {start.x + width, bottom}, card_fill().imgui(), 12);
  list.ChannelsMerge();
  // Going back to the start and claiming the whole card as one item makes the layout continue
  // below the bottom margin, not right under the content.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({width, bottom - start.y});
}

// Draws without touching the layout. align is the share of the text's size to shift back by: {0,
// 0} puts its top left at the point, {1, 1} its bottom right.
void text_at(kit::FontSet& fonts, ImDrawList& list, ImVec2 at, ImVec2 align, float size, Color color,
             std::string const& text) {
  fonts.want(text);
  ImVec2 const t = pk::measure(fonts, text, size);
  list.AddText(fonts.fonts().regular, size, {at.x - t.x * align.x, at.y - t.y * align.y}, color.imgui(), text.c_str());
}

void offer_cards(kit::FontSet& fonts, kit::Language language, PlansPageView const& v, PlansPageActions& out) {
  auto const& offers = *v.offers;
  float const W = ImGui::GetContentRegionAvail().x;
  auto const grid = offer_grid(W, offers.size());
  ImVec2 const origin = ImGui::GetCursorScreenPos();
  auto& list = *ImGui::GetWindowDrawList();
  // The same order of preference as in the click branch below; change both together, or the card's
  // wording and its effect part ways.
  bool const buy = v.has_pay_methods || v.purchase_url;
  std::string const action(kit::text(buy ? TextId::plans_buy_arrow : TextId::plans_redeem_arrow, language));
  for (std::size_t i = 0; i < offers.size(); ++i) {
    auto const& o = offers[i];
    ImVec2 const rel = offer_card_origin(grid, i);
    ImVec2 const min{origin.x + rel.x, origin.y + rel.y}, max{min.x + grid.card_width, min.y + 150};
    // Each card's hit area is called "offer", so the offer's id has to tell them apart for the
    // toolkit.
    ImGui::PushID(o.id.c_str());
    auto const r = kit::hit_area("offer", min, max);
    ImGui::PopID();
    pk::record_item({pk::DrawnItem::Kind::row, o.id, o.name, min, max, true});
    list.AddRectFilled(min, max, (r.hovered ? card_hover() : card_fill()).imgui(), 12);
    if (r.focused) list.AddRect(min, max, kit::palette()[7].imgui(), 12, 0, 1.5f);
    text_at(fonts, list, {min.x + 16, min.y + 14}, {0, 0}, 16, pk::primary_text(), o.name);
    text_at(fonts, list, {max.x - 16, min.y + 14}, {1, 0}, 15, kit::gold_color(), offer_price_text(o, language));
    auto const lines = offer_detail_lines(o, language);
    for (std::size_t k = 0; k < lines.size(); ++k)
      text_at(fonts, list, {min.x + 16, min.y + 44 + 20 * float(k)}, {0, 0}, 13, pk::muted(), lines[k]);
    text_at(fonts, list, {max.x - 16, max.y - 14}, {1, 1}, 14, pk::accent(), action);
    if (r.clicked) {
      if (v.has_pay_methods) out.chosen = o;
      else if (v.purchase_url) out.open_link = true;
      else out.redeem = true;
    }
  }
  // The cards sit at absolute positions, so one item of the grid's size reserves their room
  // wherever the cursor was left.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy({W, grid.height});
}

}  // namespace

PlansPageActions draw_plans_page(kit::FontSet& fonts, kit::Language language, PlansPageView const& v) {
  PlansPageActions out;
  auto tr = [&](TextId id) { return kit::text(id, language); };
  // Both ways out of this function must pop this, or the spacing leaks into whatever is drawn
  // next.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 6});
  if (!v.has_account) {
    // A connection link has no plans: the empty form rather than a blank page.
    section_heading(fonts, tr(TextId::plans_heading));
    pk::label(fonts, tr(TextId::plans_nothing_on_offer), 12, pk::muted());
    ImGui::PopStyleVar();
    return out;
  }
  section_heading(fonts, tr(TextId::plans_current_plan));
  card([&] {
    if (!v.entitlement) {
      pk::label(fonts, tr(TextId::plans_no_plan_yet), 16, pk::warning());
      pk::label(fonts, tr(TextId::plans_pick_or_redeem), 12, pk::muted(), ImGui::GetContentRegionAvail().x);
    } else {
      pk::label(fonts, v.entitlement->plan, 18, pk::primary_text());
      pk::next_in_row();
      kit::plan_badge("plan-badge", true, tr(TextId::plans_svip));
      plan_usage(fonts, language, *v.entitlement, v.devices, v.online);
    }
    pk::gap(6);
    bool first = true;
    // Joins an item to the row unless it is the first. The buy button is optional, so the redeem
    // button may come first, and it must not be pulled up beside the gap.
    auto next = [&] {
      if (!std::exchange(first, false)) pk::next_in_row();
    };
    if (v.purchase_url) {
      next();
      if (pk::button(fonts, "buy-renew", tr(TextId::plans_buy_renew), pk::ButtonLook::primary).clicked)
        out.open_link = true;
    }
    next();
    if (pk::flat_button(fonts, "redeem", tr(TextId::plans_redeem_code)).clicked) out.redeem = true;
    next();
    auto const refresh = pk::flat_button(fonts, "paid-refresh", tr(TextId::plans_paid_refresh), !v.signing_in);
    if (refresh.clicked) out.refresh_paid = true;
    if (refresh.hovered) {
      fonts.want(tr(TextId::plans_paid_refresh_hint));
      // Passed through "%s" so that a percent sign in a translation is not read as a format.
      ImGui::SetTooltip("%s", std::string(tr(TextId::plans_paid_refresh_hint)).c_str());
    }
    if (v.signing_in || v.watching_plan) {
      next();
      pk::spinner_item();
    }
  });
  section_heading(fonts, tr(TextId::plans_heading));
  switch (v.slot) {
    case PlansPageView::Slot::loading:
      pk::spinner_item(18);
      pk::next_in_row();
      pk::label(fonts, tr(TextId::plans_loading), 12, pk::muted());
      break;
    case PlansPageView::Slot::failed:
      if (v.error) pk::label(fonts, error_code_text(int(language), *v.error), 14, pk::danger(),
                             ImGui::GetContentRegionAvail().x);
      if (pk::flat_button(fonts, "plans-retry", tr(TextId::plans_retry)).clicked) out.retry = true;
      break;
    case PlansPageView::Slot::loaded:
      if (!v.offers || v.offers->empty()) pk::label(fonts, tr(TextId::plans_nothing_on_offer), 12, pk::muted());
      else offer_cards(fonts, language, v, out);
      break;
  }
  ImGui::PopStyleVar();
  return out;
}

PlansPageView plans_page_view(account::AccountState const& a) {
  PlansPageView v;
  if (a.me) {
    if (a.me->entitlement) v.entitlement = &*a.me->entitlement;
    v.devices = a.me->devices.size();
    v.online = std::size_t(std::count_if(a.me->devices.begin(), a.me->devices.end(), [](auto const& d) { return d.online; }));
    v.purchase_url = a.me->purchase_url;
  }
  // Any other state of the plans leaves the slot at its default, loading.
  if (auto const* offers = std::get_if<std::vector<Offer>>(&a.plans)) {
    v.slot = PlansPageView::Slot::loaded;
    v.offers = offers;
  } else if (auto const* error = std::get_if<records::ControlError>(&a.plans)) {
    v.slot = PlansPageView::Slot::failed;
    v.error = error;
  }
  v.has_pay_methods = !a.pay_methods.empty();
  v.signing_in = a.signing_in;
  v.watching_plan = a.plan_watch.has_value();
  return v;
}

void apply_plans_page(account::AccountState& a, PlansPageActions const& act, PromptHooks const& hooks) {
  if (act.retry && hooks.start_plans_load) hooks.start_plans_load();
  if (act.refresh_paid) {
    if (hooks.record_telemetry) hooks.record_telemetry("click", R"({"name":"paid_refresh"})");
    if (hooks.start_account_load) hooks.start_account_load();
  }
  // A copy, empty without an account record; a request to open the link then does nothing.
  auto const link = a.me ? a.me->purchase_url : std::nullopt;
  if (act.chosen) {
    a.purchase_window = act.chosen;
  } else if (act.open_link && link) {
    if (hooks.open_url) hooks.open_url(*link);
    account::watch_plan_change(a);
  }
  // Resets the busy flag and the error along with the form, so nothing from an earlier dialog
  // shows in it.
  if (act.redeem) {
    a.dialog = account::RedeemForm{};
    a.dialog_busy = false;
    a.dialog_error.reset();
  }
}

bool plans_page(app::App& app) {
  if (!app.account) {
    PlansPageView none;
    none.has_account = false;
    (void)draw_plans_page(app.fonts(), app.ui_language(), none);
    return false;
  }
  // The view is a temporary that ends with this statement, so its pointers are gone before the
  // actions change the account.
  auto const actions = draw_plans_page(app.fonts(), app.ui_language(), plans_page_view(*app.account));
  apply_plans_page(*app.account, actions, prompt_hooks(app));
  return false;
}

}  // namespace qel::gui::screens
