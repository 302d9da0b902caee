/*
 * Draws the home card from top to bottom. A running y passes through the blocks, and each one that
 * is shown moves it below itself, so an absent block takes no room. Clicks act at once on the App:
 * they start or end a connection, open a dialog or settings page, or restart the account. The
 * result carries the card's bottom and, while a status line is counting, a repaint interval.
 * Blocks after the passing notice need the account model.
 */
#include "qel-gui/screens/home.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "qel-control/request.hpp"
#include "qel-gui/account/starters.hpp"
#include "qel-gui/account/texts.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/connection/outcome.hpp"
#include "qel-gui/connection/start.hpp"
#include "qel-gui/kit/draw.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/flags.hpp"
#include "qel-gui/screens/home_colors.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui::screens {

namespace colors = home_colors;
using kit::Color;
using kit::TextId;

namespace {

// Where the last home_card call put its parts. It is cleared at the start of each call and filled
// while drawing, so a part that was not drawn keeps its default.
HomeRects rects;

constexpr float kSpacing = 6;  // the card's vertical item spacing

// The font on top of ImGui's stack, so it is the regular one only while the bold font is not
// pushed; home_card pops bold right after the title.
ImFont* regular() { return ImGui::GetFont(); }

// The width limit of 1e9 means no cut-off, and a wrap of 0 means a single line.
ImVec2 measure(ImFont* f, float size, std::string const& s, float wrap = 0) {
  return f->CalcTextSizeA(size, 1e9f, wrap, s.c_str());
}

// A paragraph wrapped to the width and centred as a block; returns its height.
float centred_text(app::App& app, ImDrawList& list, float cx, float width, float y, float size, Color c,
                   std::string const& s) {
  app.fonts().want(s);
  ImVec2 const t = measure(regular(), size, s, width);
  list.AddText(regular(), size, {std::round(cx - t.x / 2), y}, c.imgui(), s.c_str(), nullptr, width);
  return t.y;
}

// Ends the connection and the hold set aside, if any: release is written
// before each token is cancelled, so the task reads it when it wakes.
void disconnect(app::App& app) {
  // False while a reconnect is to follow the end. The running connection and the parked hold get
  // the same value.
  bool const release = !app.reconnect_after_end;
  auto stop = [&](ActiveConnection& c) {
    c.stop.release->store(release);
    c.stop.token.cancel();
  };
  if (app.connection.connection) stop(*app.connection.connection);
  if (app.connection.parked_hold) stop(app.connection.parked_hold->record);
}

// Starts nothing without a host or while a connection exists, so a second request cannot start a
// second run. The count of node moves begins again either way.
void connect(app::App& app) {
  app.node_moves = 0;
  if (app.host() && !app.connection.connection) start_connection(app.connection, *app.host());
}

struct MainButton {
  bool clicked = false;
};

// Draws the button and reports its click; what the click does is decided in home_card.
// connected_task picks the Disconnect look and caption.
MainButton main_button(app::App& app, ImDrawList& list, float cx, float width, float y, bool connected_task,
                       bool enabled) {
  ImVec2 const min{std::round(cx - width / 2), y}, max{min.x + width, y + 46};
  rects.button_min = min;
  rects.button_max = max;
  if (enabled) kit::key_focus().next_after("link-field");
  auto r = kit::hit_area("home-main-button", min, max, true, enabled);
  bool const light = kit::light_theme.load();
  Color fill = connected_task ? kit::pick(Color::rgb(0x3a384a), Color::rgb(0xdce0ea)) : colors::accent();
  Color label = connected_task ? kit::text_color() : (light ? Color::rgb(0xffffff) : Color::rgb(0x14141b));
  float const alpha = enabled ? 1.0f : ImGui::GetStyle().DisabledAlpha;
  if (enabled && r.hovered) fill = fill.scaled(light ? 0.94f : 1.08f);
  // Scales only the alpha byte and keeps the colour bits: at a DisabledAlpha of 0.6, an alpha of
  // 255 becomes 153.
  auto with_alpha = [&](Color c) {
    ImU32 v = c.imgui();
    return (v & ~IM_COL32_A_MASK) | (ImU32(float(v >> IM_COL32_A_SHIFT) * alpha) << IM_COL32_A_SHIFT);
  };
  list.AddRectFilled(min, max, with_alpha(fill), 8);
  if (r.focused) list.AddRect(min, max, kit::palette()[7].imgui(), 8, 0, 1.5f);
  rects.button_focused = r.focused;
  auto const text = std::string(app.tr(connected_task ? TextId::home_disconnect : TextId::home_connect));
  ImVec2 const t = measure(regular(), 17, text);
  list.AddText(regular(), 17, {std::round(cx - t.x / 2), std::round(y + 23 - t.y / 2)}, with_alpha(label),
               text.c_str());
  if (enabled && r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return {enabled && r.clicked};
}

// The style's padding around the line, and at least the controls' 30.
float chip_height(float text_height) {
  // With a padding of 4, a text 14 high would need 22, so 30 wins; from a text height above 22 the
  // chip grows.
  return std::max(kit::min_control_height, text_height + ImGui::GetStyle().FramePadding.y * 2);
}

// A frameless text button; the hover backdrop is the icon buttons' one.
bool chip(char const* id, ImDrawList& list, ImVec2 at, std::string const& text, float pad) {
  ImVec2 const t = measure(regular(), 14, text);
  float const h = chip_height(t.y);
  ImVec2 const max{at.x + t.x + pad * 2, at.y + h};
  auto r = kit::hit_area(id, at, max);
  // IsItemActive speaks of the last item, so no other item may come between hit_area and this
  // line. The backdrop is drawn before the text to lie beneath it.
  kit::icon_button_backdrop(list, at, max, {r.hovered, ImGui::IsItemActive(), r.focused});
  list.AddText(regular(), 14, {at.x + pad, at.y + (h - t.y) / 2}, colors::strong().imgui(), text.c_str());
  return r.clicked;
}

// A clickable label with the account hint; opens the account dialog.
void account_label(app::App& app, ImDrawList& list, float cx, float width, float& y, Color c, std::string const& s) {
  // Needs app.account to be set, as a click writes to it; home_card returns before its calls when
  // there is none. y is moved below the label.
  app.fonts().want(s);
  ImVec2 const t = measure(regular(), 13, s, width);
  ImVec2 const min{std::round(cx - t.x / 2), y}, max{min.x + t.x, y + t.y};
  auto r = kit::hit_area("home-plan-line", min, max);
  rects.plan_min = min;
  rects.plan_max = max;
  list.AddText(regular(), 13, min, c.imgui(), s.c_str(), nullptr, width);
  if (r.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", std::string(app.tr(TextId::home_account_hint)).c_str());
  }
  if (r.clicked) {
    auto& a = *app.account;
    // A fresh dialog starts idle and without the error an earlier one may have left.
    a.dialog = account::AccountDialog{};
    a.dialog_busy = false;
    a.dialog_error.reset();
  }
  y += t.y + kSpacing;
}

void record_click(account::AccountState& a, char const* name) {
  // Without telemetry the click goes unrecorded.
  if (a.telemetry) a.telemetry->record("click", nlohmann::ordered_json{{"name", name}});
}

}  // namespace

HomeRects const& last_home_rects() { return rects; }

HomeCardResult home_card(app::App& app, HomeCardInput const& in, float left, float right, float top) {
  HomeCardResult result;
  rects = {};
  auto& list = *ImGui::GetWindowDrawList();
  auto const& fonts = app.fonts().fonts();
  auto const lang = app.ui_language();
  float const cx = (left + right) / 2, avail = std::max(0.0f, right - left);
  float y = top;

  // 1. Headline row: the flag and the title, centred as a group.
  app.fonts().want(in.title);
  float const title_size = 30;
  ImVec2 const tt = measure(fonts.bold, title_size, in.title);
  // The row is at least 28 high, so the flag of 26 fits even beside a lower title.
  float const row_h = std::max(tt.y, 28.0f), row_mid = y + row_h / 2;
  // The flag takes 38 and a gap of 12. With a title of 100 and cx at 200 the group is 150 wide:
  // the flag starts at 125 and the title at 175. A group wider than the card starts at its left
  // edge, and the title is clipped.
  float const group = tt.x + (in.flag_code ? 50 : 0);
  float const gx = std::round(cx - std::min(group, avail) / 2);
  float tx = gx;
  if (in.flag_code) {
    rects.flag_min = {gx, row_mid - 13};
    rects.flag_max = {gx + 38, row_mid + 13};
    flag_image(list, rects.flag_min, rects.flag_max, *in.flag_code);
    tx += 50;
  }
  rects.title_right = std::min(right, tx + tt.x);
  ImGui::PushFont(fonts.bold);
  kit::clipped_text(list, {tx, row_mid - tt.y / 2}, title_size, colors::strong(), in.title, std::max(0.0f, right - tx));
  ImGui::PopFont();
  y += row_h + kSpacing;

  // 2. Subtitle.
  if (in.subtitle) y += centred_text(app, list, cx, avail, y, 15, colors::muted(), *in.subtitle) + kSpacing;

  // 3. The main button.
  y += 10;
  // Read once, so the caption, the enabled state and the click below agree within the frame even
  // if Enter has just started a connection.
  bool const has_task = app.has_connection_task();
  // The network held with no run behind it: Disconnect lets go of it, once
  // the service can be asked.
  bool const stray = !has_task && app.connection.stray_hold.has_value();
  bool const answers = app.connection.service_state == app::no_service_problem;
  bool const enabled = has_task || (stray ? answers : in.connect_enabled);
  auto const pressed = main_button(app, list, cx, std::min(avail, 220.0f), y, has_task || stray, enabled);
  rects.button_enabled = enabled;
  y += 46 + kSpacing;
  // Enter in the link field is Connect, when the button reads Connect and
  // can be pressed.
  if (std::exchange(app.link_submitted, false) && !has_task && !stray && in.connect_enabled) connect(app);
  if (pressed.clicked) {
    // A stray hold without a host does nothing; it must not fall through to connect, since the
    // button reads Disconnect.
    if (has_task)
      disconnect(app);
    else if (stray && app.host())
      release_stray_hold(app.connection, *app.host());
    else if (!stray)
      connect(app);
  }

  // 4. Chips.
  struct Chip {
    std::string text;
    int id;
  };
  std::vector<Chip> chips;
  if (app.connection.hold_notice || stray) chips.push_back({std::string(app.tr(TextId::home_reconnect)), 0});
  if (!in.running && app.connection.offer_purchase) chips.push_back({std::string(app.tr(TextId::home_buy_or_redeem)), 1});
  if (!chips.empty()) {
    y += 2;
    float const pad = ImGui::GetStyle().FramePadding.x, gap = ImGui::GetStyle().ItemSpacing.x;
    float width = 0;
    // Must use the text size and padding that chip() uses, or the row would be off centre and the
    // chips would overlap or drift apart.
    for (auto const& c : chips) width += measure(regular(), 14, c.text).x + pad * 2;
    width += gap * float(chips.size() - 1);
    // Snapped to 1/32 of a pixel: an offset of 10.02 becomes 321 / 32 = 10.03125. A row wider than
    // the card starts at the left edge.
    float x = left + std::round(std::max(0.0f, (avail - width) / 2) * 32) / 32;
    float h = 0;
    for (auto const& c : chips) {
      rects.chips.push_back({c.id, {x, y}});
      bool const clicked = chip(c.id == 0 ? "home-chip-reconnect" : "home-chip-buy", list, {x, y}, c.text, pad);
      x += measure(regular(), 14, c.text).x + pad * 2 + gap;
      h = std::max(h, chip_height(measure(regular(), 14, c.text).y));
      if (!clicked) continue;
      if (c.id == 0) {
        // A stray hold has no run behind it, so an ordinary connect is started; otherwise the
        // reconnect goes through the kill switch.
        if (stray)
          connect(app);
        else if (app.host())
          reconnect_under_kill_switch(app.connection, *app.host());
      } else {
        // The load is started before the Plans page is opened, and only with an account; the page
        // opens either way.
        if (app.account) account::start_plans_load(*app.account);
        app.settings_open = true;
        app.shown_settings_page = app::SettingsPage::Plans;
      }
    }
    y += h + kSpacing;
  }

  // 5. The last failure, while nothing runs.
  auto const& error = app.connection.connection_notice;
  if (!in.running && error) {
    y += 4;
    auto const& text = error->in(app.text_language());
    float const h = centred_text(app, list, cx, avail, y, 13, colors::red(), text);
    kit::record_text("home-failure", text, {left, y}, {right, y + h});
    y += h + kSpacing;
  }

  // 6. Other VPN programs, when they may be why nothing connects.
  if (!app.other_vpns.empty()) {
    bool show = false;
    // During a run the hint waits until the run is unusable or has gone 12 seconds without
    // connecting: at 11 seconds it is hidden, at 12 it shows. With nothing running it needs a
    // failure, and not one where a purchase is offered.
    if (auto const& run = app.connection.connection) {
      auto const since = app.now() - run->started_at;
      show = run->unusable || (!run->connected_at && since >= std::chrono::seconds(12));
    } else if (!has_task) {
      show = error.has_value() && !app.connection.offer_purchase;
    }
    if (show) {
      y += 4;
      auto const text = fmt::format(fmt::runtime(app.tr(TextId::home_other_vpn)), join_names(app.other_vpns, lang));
      y += centred_text(app, list, cx, avail, y, 13, colors::amber(), text) + kSpacing;
    }
  }

  // 7. The passing notice (a node move, a failed installation), for 20 s.
  if (auto const* notice = app.passing_notice()) {
    auto const& text = notice->words.in(app.text_language());
    float const h = centred_text(app, list, cx, avail, y, 13, colors::amber(), text);
    kit::record_text("home-notice", text, {left, y}, {right, y + h});
    y += h + kSpacing;
  }

  // Everything from here on reads the account model, so the card ends here without one.
  if (!app.account) {
    result.bottom = y;
    return result;
  }
  auto& a = *app.account;

  // 8. The account's status line.
  if (auto status = account_status_line(a, lang)) {
    auto const& line = status->text;
    // A counting line changes without any input, so the caller is asked to draw again within half
    // a second.
    if (status->counting) result.repaint_within = std::chrono::milliseconds(500);
    app.fonts().want(line);
    ImVec2 const t = measure(regular(), 12.5f, line);
    // 70 is set aside for the gap of 8 and the button or spinner. In a card 300 wide, a text of
    // 400 is clipped to 230.
    float const row = std::min(avail, t.x + 70);
    float const x0 = std::round(cx - row / 2);
    float const label_w = std::max(0.0f, row - 70);
    kit::clipped_text(list, {x0, y + 4}, 12.5f, colors::muted(), line, label_w);
    float const bx = x0 + label_w + 8;
    if (a.signing_in) {
      kit::spinner(list, {bx + 10, y + 4 + t.y / 2}, 7, colors::muted(), ImGui::GetTime());
    } else {
      ImGui::SetCursorScreenPos({bx, y});
      if (kit::row_button("home-retry", app.tr(TextId::home_retry)).clicked) {
        record_click(a, "retry_sign_in");
        // The pending retry time is dropped first, as the attempt starts now.
        a.retry_at.reset();
        account::start_account(a);
      }
    }
    y += std::max(t.y + 8, 24.0f) + kSpacing;
  }

  // 9. The plan block.
  y += 2;
  // One of three lines is shown: a renewal reminder comes before the note that there is no plan,
  // and that before the ordinary plan line. Nothing shows until the account data has a device id.
  if (a.me && a.me->device_id) {
    if (auto reminder = account::renewal_reminder_text(a, int(lang))) {
      auto const text = fmt::format("⚠ {}", *reminder);
      app.fonts().want(text);
      ImVec2 const t = measure(regular(), 14, text);
      // As in the status line, but with 96 set aside: a gap of 10 and 86 for the button.
      float const row = std::min(avail, t.x + 96);
      float const x0 = std::round(cx - row / 2);
      float const label_w = std::max(0.0f, row - 96);
      kit::clipped_text(list, {x0, y + 4}, 14, colors::amber(), text, label_w);
      ImGui::SetCursorScreenPos({x0 + label_w + 10, y});
      if (kit::row_button("home-renew", app.tr(TextId::home_renew)).clicked) {
        record_click(a, "renew_warning");
        // Only raises a request in the model; no page is opened from here.
        a.plans_requested = true;
      }
      y += std::max(t.y + 8, 24.0f) + kSpacing;
    } else if (!a.me->entitlement) {
      // Buying is suggested only when the account came with a purchase link, otherwise redeeming a
      // code.
      auto const id = a.me->purchase_url ? TextId::home_no_plan_buy : TextId::home_no_plan_redeem;
      account_label(app, list, cx, avail, y, colors::amber(), std::string(app.tr(id)));
    } else {
      auto const& e = *a.me->entitlement;
      auto const since_epoch = a.clock->wall_now().time_since_epoch();
      // Whole seconds since the epoch; a clock set before 1970 counts as 0.
      std::int64_t const now =
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
      account_label(app, list, cx, avail, y, e.throttled ? colors::amber() : colors::muted(),
                    plan_line(lang, e.plan, e.expires_at, e.traffic_left, now));
    }
  }
  result.bottom = y;
  return result;
}

}  // namespace qel::gui::screens
