/*
 * Draws the account's devices as rows of one fixed height. A row is laid out from both ends: the
 * icon takes the left, the pill or button the right, and the name and status are clipped to what
 * remains between them. The painting goes to the window's draw list at computed positions, and a
 * Dummy then reserves the row in the layout. A click on Remove changes nothing here; it only
 * writes an action into the slot for the caller to carry out.
 */
#include "qel-gui/screens/device_list.hpp"

#include <string>

#include "qel-gui/kit/theme.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/account_draw.hpp"

namespace qel::gui::screens {

using kit::TextId;

// Lowers ASCII letters only and looks for substrings, so "iPhone 15" matches "iphone" and gives
// Mobile. An empty or unknown platform gives Desktop.
int device_icon_kind(std::string_view platform) {
  std::string lower(platform);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (char const* m : {"android", "ios", "iphone", "ipad", "phone"})
    if (lower.find(m) != std::string::npos) return int(LineIcon::Mobile);
  return int(LineIcon::Desktop);
}

namespace {

void device_row(DialogContext const& ctx, records::Device const& d, bool is_current, account::ActionSlot& slot) {
  auto& list = *ImGui::GetWindowDrawList();
  space(1);
  ImVec2 const top = ImGui::GetCursorScreenPos();
  float const width = content_width();
  float const row_h = 36;
  // Icon box 22 x 22, centred on the row.
  ImVec2 const ib{top.x, top.y + (row_h - 22) / 2};
  paint_line_icon(list, ib, {ib.x + 22, ib.y + 22}, std::uint8_t(device_icon_kind(d.platform)),
                  d.online ? kit::text_color() : kit::muted_text_color());
  // The right edge still free for text; the pill or the button moves it left by its own width. A
  // guest's other devices get neither, so their text may use the full row.
  float right = top.x + width;
  if (is_current) {
    std::string_view const t = ctx.tr(TextId::dlg_this_device);
    ImVec2 const ts = ImGui::GetFont()->CalcTextSizeA(11, 1e9f, 0, t.data(), t.data() + t.size());
    ImVec2 const p0{right - (ts.x + 16), top.y + (row_h - 19) / 2};
    list.AddRectFilled(p0, {right, p0.y + 19}, accent().scaled(0.18f).imgui(), 9);
    list.AddText(ImGui::GetFont(), 11, {p0.x + 8, p0.y + (19 - ts.y) / 2}, accent().imgui(), t.data(), t.data() + t.size());
    right = p0.x;
  } else if (!ctx.is_guest()) {
    std::string_view const t = ctx.tr(TextId::dlg_remove);
    ImVec2 const bs = kit::row_button_size(t);
    ImGui::SetCursorScreenPos({right - bs.x, top.y + (row_h - bs.y) / 2});
    // The rows share the button id "remove", so the device id keeps their buttons apart.
    ImGui::PushID(d.id.c_str());
    if (row_button("remove", t, !ctx.busy).clicked) slot.write(account::action::RemoveDevice{d.id});
    ImGui::PopID();
    right -= bs.x;
  }
  // Name and status line, left-aligned after the icon.
  float const x = top.x + 22 + 8;
  // In a row 352 wide with nothing on the right, this is 352 - 8 - 30 = 314. A row too narrow for
  // text gives 0 rather than a negative width.
  float const text_w = std::max(0.0f, right - 8 - x);
  kit::clipped_text(list, {x, top.y + 1}, 14, kit::text_color(), d.name, text_w);
  float const sy = top.y + 1 + 14 + 1 + 2;
  list.AddCircleFilled({x + 3.5f, sy + 3.5f + 2}, 3, (d.online ? accent() : kit::palette()[11]).imgui(), 12);
  std::string const status =
      std::string(ctx.tr(d.online ? TextId::dlg_online : TextId::dlg_offline)) + " · " + d.platform;
  kit::clipped_text(list, {x + 7 + 6, sy}, 11.5f, kit::muted_text_color(), status, std::max(0.0f, text_w - 13));
  // The button has moved the cursor, so it returns to the row's corner before the Dummy takes the
  // full 36 points of height.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy({width, row_h});
}

}  // namespace

void device_list(DialogContext const& ctx, account::ActionSlot& slot) {
  auto const& me = *ctx.me;
  if (me.devices.empty()) {
    muted_text(ctx.tr(TextId::dlg_no_devices));
    return;
  }
  bool first = true;
  for (auto const& d : me.devices) {
    if (!first) section_gap();
    first = false;
    // When the account record has no device_id, no row is marked as this device.
    device_row(ctx, d, me.device_id && *me.device_id == d.id, slot);
    space(4);
  }
}

}  // namespace qel::gui::screens
