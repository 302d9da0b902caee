/*
 * Lays out the account dialog from a DialogContext and reports what the user chooses. account_view
 * stacks the cards from top to bottom, and account_footer_row adds the row beneath them. Button
 * presses become actions written to the slot, so no request is started here; copying the ID is the
 * exception and is done on the spot. ctx.me is dereferenced throughout and must be set before any
 * of these functions is called. Two small values outlive a frame in ImGui's window storage: the
 * time of the last copy and whether an error was already showing.
 */
#include "qel-gui/screens/account_view.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/account_draw.hpp"
#include "qel-gui/screens/device_list.hpp"
#include "qel-gui/screens/plan_card.hpp"

namespace qel::gui::screens {

using kit::TextId;

std::string display_name(DialogContext const& ctx) {
  auto const& me = *ctx.me;
  // A nickname that trims to nothing counts as absent, so the e-mail address is tried next.
  if (auto n = trimmed(me.nickname); !n.empty()) return std::string(n);
  if (me.user.email) return *me.user.email;
  return std::string(ctx.tr(ctx.is_guest() ? TextId::dlg_guest : TextId::dlg_member));
}

std::string plan_text(DialogContext const& ctx) {
  // Tested before the entitlement: a guest who has a plan still reads as a guest here, although
  // the avatar turns gold.
  if (ctx.is_guest()) return std::string(ctx.tr(TextId::dlg_guest));
  if (!ctx.me->entitlement) return std::string(ctx.tr(TextId::dlg_member_plan));
  return ctx.me->entitlement->plan;
}

// A time before 1970 belongs to the day it falls in: -1 second is day -1 and gives 1969-12-31,
// where plain division would give day 0.
std::string civil_date(std::int64_t seconds) {
  // Days from 1970-01-01, rounded down; then the 400-year era arithmetic.
  std::int64_t z = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
  // Counts from 0000-03-01 instead. With years starting in March, the leap day is the last day of
  // the year and shifts no other month. An era is 400 years, or 146097 days.
  z += 719468;
  std::int64_t const era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t const doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 2000-02-29 (day 11016) z is 730484, era 4,
  // doe 146096 and yoe 399, so y is 1999 so far.
  std::int64_t const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // March to July have 153 days, as do August to December, so month lengths follow from 153 / 5.
  // In the example doy is 365, mp 11, d 29 and m 2.
  std::int64_t const mp = (5 * doy + 2) / 153;
  std::int64_t const d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t const m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so the civil year is one higher: 1999 becomes
  // 2000.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string devices_summary(DialogContext const& ctx, std::size_t online_count) {
  auto const& me = *ctx.me;
  std::string s = fmt::format("{}  {}", ctx.tr(TextId::dlg_devices), me.devices.size());
  // Without a plan there is no limit to show, and the text reads "Devices  3  ·  2 online".
  if (me.entitlement) s += fmt::format(" / {}", me.entitlement->max_devices);
  s += fmt::format("  ·  {} {}", online_count, ctx.tr(TextId::dlg_online));
  return s;
}

namespace {

// Call it right after the button, since the hover test looks at the last item. ImGui reports a
// disabled item as not hovered unless the flag asks for it.
void hover_hint(bool disabled, std::string_view text) {
  if (!disabled || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

void header_identity_row(DialogContext const& ctx) {
  std::string const name = display_name(ctx);
  std::string const plan = plan_text(ctx);
  // The avatar draws its initial in the font in force, so bold is pushed around it.
  if (ctx.fonts) ImGui::PushFont(ctx.fonts->bold);
  paint_avatar(52, name, ctx.is_guest(), ctx.me->entitlement.has_value());
  if (ctx.fonts) ImGui::PopFont();
  ImGui::SameLine(0, 12);
  // The group keeps the name and the plan badge stacked to the right of the avatar; without it the
  // second line would return to the left margin.
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 6});
  ImFont* bold = ctx.fonts ? ctx.fonts->bold : nullptr;
  label(name, 17, kit::text_color(), bold);
  // A guest without nickname or e-mail has the same text for both, and it is shown once.
  if (plan != name) {
    ImVec2 const t = ImGui::GetFont()->CalcTextSizeA(12, 1e9f, 0, plan.c_str());
    ImVec2 const p = ImGui::GetCursorScreenPos();
    // The pill is 21 high with 10 points on each side of the text: a plan name 40 wide gives 60 x
    // 21. It is only painted, so the Dummy below reserves its size.
    ImVec2 const q{p.x + t.x + 20, p.y + 21};
    auto& l = *ImGui::GetWindowDrawList();
    kit::Color ink = kit::gold_color();
    if (ctx.is_guest()) {
      l.AddRectFilled(p, q, kit::pick(kit::Color::premul(20, 20, 20, 20), kit::Color::straight(0, 0, 0, 15)).imgui(), 10);
      ink = kit::muted_text_color();
    } else {
      l.AddRectFilled(p, q, kit::gold_color().scaled(0.2f).imgui(), 10);
      l.AddRect(p, q, kit::gold_color().scaled(0.7f).imgui(), 10, 0, 1);
    }
    l.AddText(ImGui::GetFont(), 12, {p.x + 10, p.y + (21 - t.y) / 2}, ink.imgui(), plan.c_str());
    ImGui::Dummy({t.x + 20, 21});
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void header_buttons_row(DialogContext const& ctx, account::ActionSlot& slot) {
  auto const& me = *ctx.me;
  ImVec2 const pad{12, 5};
  if (button("edit-profile", ctx.tr(TextId::dlg_edit_profile), {.padding = pad})) {
    slot.write(account::action::Open{account::profile_form(me)});
  }
  ImGui::SameLine();
  if (ctx.is_guest()) {
    if (button("sign-in", ctx.tr(TextId::dlg_sign_in_register), {.look = ButtonLook::primary, .padding = pad}))
      slot.write(account::action::Open{account::SignInForm{}});
    // Guests get the sign-in button in place of sign-out, never both.
    return;
  }
  // Signing out waits until neither a connection nor another action is running.
  bool const enabled = !ctx.connection_running && !ctx.busy;
  if (button("sign-out", ctx.tr(TextId::dlg_sign_out), {.enabled = enabled, .padding = pad}))
    slot.write(account::action::SignOut{});
  hover_hint(!enabled, ctx.tr(TextId::dlg_disconnect_first));
}

void account_header_card(DialogContext const& ctx, account::ActionSlot& slot) {
  header_identity_row(ctx);
  space(10);
  header_buttons_row(ctx, slot);
  if (ctx.is_guest()) muted_text(ctx.tr(TextId::dlg_sign_in_other_devices));
}

// An 18 x 18 icon, 2 points, the label; returns the row's top and height.
std::pair<ImVec2, float> row_start(int icon, std::string_view text) {
  // Only paints and leaves the cursor at the top of the row. The caller must submit an item of the
  // returned height, or the next row is drawn over this one.
  ImVec2 const top = ImGui::GetCursorScreenPos();
  float const h = 24;
  auto& l = *ImGui::GetWindowDrawList();
  ImVec2 const ib{top.x, top.y + (h - 18) / 2};
  paint_line_icon(l, ib, {ib.x + 18, ib.y + 18}, std::uint8_t(icon), kit::muted_text_color());
  ImVec2 const t = ImGui::GetFont()->CalcTextSizeA(13, 1e9f, 0, text.data(), text.data() + text.size());
  l.AddText(ImGui::GetFont(), 13, {top.x + 20, top.y + (h - t.y) / 2}, kit::muted_text_color().imgui(), text.data(),
            text.data() + text.size());
  return {top, h};
}

void detail_row(int icon, std::string_view text, std::string_view value) {
  auto [top, h] = row_start(icon, text);
  float const w = content_width();
  // The measured width places the value flush with the right edge.
  ImVec2 const t = ImGui::GetFont()->CalcTextSizeA(13, 1e9f, 0, value.data(), value.data() + value.size());
  ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), 13, {top.x + w - t.x, top.y + (h - t.y) / 2},
                                      kit::text_color().imgui(), value.data(), value.data() + value.size());
  ImGui::Dummy({w, h});
}

void account_id_row(DialogContext const& ctx) {
  std::string const& id = ctx.me->user.id;
  auto [top, h] = row_start(int(LineIcon::IdCard), "ID");
  float const w = content_width();
  // The copy button at the right edge, the ID left of it.
  ImGuiStorage* store = ImGui::GetStateStorage();
  // The time of the last copy, with -1 for none. A copy at 10.0 shows the "copied" caption until
  // 11.6.
  ImGuiID const key = ImGui::GetID("account-id-copied-at");
  float const at = store->GetFloat(key, -1.0f);
  double const now = ImGui::GetTime();
  bool const recent = at >= 0 && now - at < 1.6;
  std::string_view const caption = ctx.tr(recent ? TextId::dlg_copied : TextId::copy);
  // Measured from the caption chosen for this frame, since the button's width, and with it the
  // ID's position, depends on the text.
  ImVec2 const bs = kit::row_button_size(caption);
  ImGui::SetCursorScreenPos({top.x + w - bs.x, top.y + (h - bs.y) / 2});
  if (row_button("copy-id", caption).clicked) {
    if (ctx.set_clipboard) ctx.set_clipboard(id);
    else ImGui::SetClipboardText(id.c_str());
    store->SetFloat(key, float(now));
  }
  // Asks for further frames while the caption is temporary, so that it can change back without any
  // input.
  if (recent && ctx.repaint_after) ctx.repaint_after(0.3f);
  ImFont* mono = ctx.fonts && ctx.fonts->mono ? ctx.fonts->mono : ImGui::GetFont();
  ImVec2 const t = mono->CalcTextSizeA(13, 1e9f, 0, id.c_str());
  ImGui::GetWindowDrawList()->AddText(mono, 13, {top.x + w - bs.x - 8 - t.x, top.y + (h - t.y) / 2},
                                      kit::text_color().imgui(), id.c_str());
  // The button moved the cursor, so it goes back to the top and the row is submitted as one
  // full-width item.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy({w, h});
}

void account_details_card(DialogContext const& ctx) {
  auto const& u = ctx.me->user;
  account_id_row(ctx);
  muted_text(ctx.tr(TextId::dlg_share_id));
  // A std::string, because value_or returns one. That temporary lasts until detail_row returns, so
  // the view passed to it stays valid.
  std::string const not_bound(ctx.tr(TextId::dlg_not_bound));
  section_gap();
  detail_row(int(LineIcon::Mail), ctx.tr(TextId::dlg_email), u.email.value_or(not_bound));
  section_gap();
  detail_row(int(LineIcon::Phone), ctx.tr(TextId::dlg_phone), u.phone.value_or(not_bound));
  // Without a date the separator is dropped along with the row.
  if (u.created_at) {
    section_gap();
    detail_row(int(LineIcon::Calendar), ctx.tr(TextId::dlg_registered), civil_date(*u.created_at));
  }
}

}  // namespace

void account_view(DialogContext const& ctx, std::size_t online_count, account::ActionSlot& slot) {
  begin_card(neutral_card());
  account_header_card(ctx, slot);
  end_card();
  space(8);
  muted_text(ctx.tr(TextId::dlg_account_details));
  begin_card(neutral_card());
  account_details_card(ctx);
  end_card();
  space(8);
  muted_text(ctx.tr(TextId::dlg_plan));
  begin_card(gold_card());
  plan_card(ctx, online_count, slot);
  end_card();
  space(8);
  muted_text(devices_summary(ctx, online_count));
  // A signed-in account without a device id gets the device limit notice above the list.
  if (!ctx.is_guest() && !ctx.me->device_id) label(ctx.tr(TextId::dlg_device_limit), 14, amber());
  CardStyle devices = neutral_card();
  devices.spacing = 0;
  begin_card(devices);
  device_list(ctx, slot);
  end_card();
  // The line goes under the list, which may reach below the scrolled view
  // (the Remove pressed high up in a long list): an error that arrives is
  // scrolled into view once, so that it is seen where it is drawn.
  ImVec2 const above = ImGui::GetCursorScreenPos();
  error_line(ctx, false);
  float const below = ImGui::GetCursorScreenPos().y;
  ImGuiStorage* store = ImGui::GetStateStorage();
  ImGuiID const key = ImGui::GetID("account-error-shown");
  // Scrolls only in the frame where the error changes from absent to present, so the user can
  // scroll away afterwards. The stored flag follows has_error each frame, and once the error
  // clears the next one scrolls again.
  if (ctx.has_error && !store->GetBool(key, false) && below > above.y)
    ImGui::ScrollToRect(ImGui::GetCurrentWindow(), ImRect(above, {above.x + content_width(), below}),
                        ImGuiScrollFlags_KeepVisibleEdgeY);
  store->SetBool(key, ctx.has_error);
}

void account_footer_row(DialogContext const& ctx, account::ActionSlot& slot) {
  bool const enabled = !ctx.connection_running && !ctx.busy;
  // Kept from before the first button, so that the close button can share its top and be placed
  // from the row's left edge.
  ImVec2 const start = ImGui::GetCursorScreenPos();
  float const width = content_width();
  if (button("delete-account", ctx.tr(TextId::dlg_delete_account),
             {.look = ButtonLook::frameless_red, .enabled = enabled, .padding = {4, 8}, .size = 13})) {
    // Opens the confirmation form; nothing is deleted by this press.
    slot.write(account::action::Open{account::delete_account_form(*ctx.me)});
  }
  hover_hint(!enabled, ctx.tr(TextId::dlg_disconnect_first));
  std::string_view const close = ctx.tr(TextId::close);
  ButtonOptions const o{};
  // Measured with the same options it is drawn with, so its right edge meets the content edge.
  // Unlike deletion, closing stays possible during a connection or an action.
  ImVec2 const bs = button_size(close, o);
  ImGui::SameLine();
  ImGui::SetCursorScreenPos({start.x + width - bs.x, start.y});
  if (button("close", close, o)) slot.write(account::action::Close{});
}

}  // namespace qel::gui::screens
