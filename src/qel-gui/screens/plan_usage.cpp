/*
 * Turns an entitlement into the usage block: expiry, traffic, a throttling notice and a row of
 * chips. Small functions first reduce the raw numbers to text or to a traffic summary with its
 * limits already applied, and plan_usage then only lays them out. Time and width can be passed in;
 * otherwise the system clock and the available width are used. Sections whose optional values are
 * absent are skipped, while the chips are drawn regardless.
 */
#include "qel-gui/screens/plan_usage.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>

#include "qel-gui/account/texts.hpp"
#include "qel-gui/kit/rows.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/plans_widgets.hpp"

namespace qel::gui::screens {

using kit::Color;
using kit::TextId;
namespace pk = plans_kit;

// Steps are 1024 and negative amounts read as "0 B". 1536 gives "1.5 KB", and since GB is the last
// unit, 2048 GB stays "2048.0 GB".
std::string byte_amount_text(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", std::max<std::int64_t>(bytes, 0));
  static constexpr char const* units[] = {"KB", "MB", "GB"};
  double v = double(bytes) / 1024;
  int unit = 0;
  // The limit on unit keeps the index inside the three names.
  while (v >= 1024 && unit < 2) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, units[unit]);
}

std::string utc_date_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  // floor rounds towards the earlier day, also before 1970: -1 falls on 1969-12-31, where a
  // truncating cast would give 1970-01-01.
  auto const day = floor<days>(sys_seconds(seconds(unix_seconds)));
  year_month_day const ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

std::optional<TrafficUse> traffic_use(records::Entitlement const& e) {
  if (!e.traffic_left || !e.traffic_total || *e.traffic_total <= 0) return std::nullopt;
  TrafficUse u;
  u.left = std::max<std::int64_t>(*e.traffic_left, 0);
  // Raising the total to what is left keeps used from going negative: 1200 left of 1000 becomes 0
  // used of 1200. The total is above zero here, so the division below is defined.
  u.total = std::max(*e.traffic_total, u.left);
  u.used = u.total - u.left;
  double const left_share = double(u.left) / double(u.total);
  u.used_share = float(std::clamp(1.0 - left_share, 0.0, 1.0));
  // Strictly below a tenth: 50 left of 1000 is low, 100 of 1000 is not.
  u.low = left_share < 0.1;
  return u;
}

bool expiring_soon(std::int64_t expires_at, std::int64_t now) {
  std::int64_t left = 0;
  // The difference overflows only when the two times have opposite signs and lie far apart; the
  // plain comparison then still tells a distant past from a distant future.
  if (__builtin_sub_overflow(expires_at, now, &left)) return expires_at < now;
  // Three days in seconds. An expiry already past gives a negative rest and counts as soon;
  // exactly three days does not.
  return left < 259'200;
}

std::int64_t wall_seconds() {
  auto const s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(s.count(), 0);
}

namespace {

std::string_view tr(TextId id, kit::Language l) { return kit::text(id, l); }

// Label and value on one row, the value against the right edge.
void split_row(kit::FontSet& fonts, std::string_view left, std::string_view right, float width) {
  ImVec2 const start = ImGui::GetCursorScreenPos();
  pk::label(fonts, left, 13, pk::muted());
  // The position below the left label is kept and restored at the end, so the value shares the row
  // without adding one.
  ImVec2 const after = ImGui::GetCursorScreenPos();
  ImVec2 const r = pk::measure(fonts, right, 13);
  ImGui::SetCursorScreenPos({start.x + std::max(0.0f, width - r.x), start.y});
  pk::label(fonts, right, 13, pk::primary_text());
  ImGui::SetCursorScreenPos(after);
}

}  // namespace

void plan_usage(kit::FontSet& fonts, kit::Language language, records::Entitlement const& e, std::size_t devices,
                std::size_t online, std::optional<std::int64_t> now_given, std::optional<float> width_given) {
  int const lang = int(language);
  std::int64_t const now = now_given ? std::max<std::int64_t>(*now_given, 0) : wall_seconds();
  float const width = std::max(0.0f, width_given.value_or(ImGui::GetContentRegionAvail().x));
  auto& list = *ImGui::GetWindowDrawList();
  // Popped at the very end, so an early return added in between would leave the style stack
  // unbalanced.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 4});

  if (e.expires_at) {
    pk::label(fonts, tr(TextId::usage_expires, language), 13, pk::muted());
    pk::next_in_row(6);
    pk::label(fonts, utc_date_text(*e.expires_at), 14, pk::primary_text());
    pk::next_in_row(6);
    Color const c = expiring_soon(*e.expires_at, now) ? pk::warning() : pk::accent();
    pk::label(fonts, "· " + time_left_text(lang, *e.expires_at, now), 13, c);
  }
  // The bar needs a usable total. If only the remaining amount is known, or the total is zero or
  // less, the branch below shows that amount as text.
  if (auto const u = traffic_use(e)) {
    pk::gap(2);
    split_row(fonts, tr(TextId::usage_traffic, language),
              byte_amount_text(u->used) + " / " + byte_amount_text(u->total), width);
    ImVec2 const at = ImGui::GetCursorScreenPos();
    float const h = 7;
    ImGui::Dummy({width, h});
    list.AddRectFilled(at, {at.x + width, at.y + h},
                       kit::pick(Color::premul(0x14, 0x14, 0x14, 0x14), Color::straight(0, 0, 0, 15)).imgui(), 4);
    if (u->used > 0) {
      // Never narrower than the bar is high, so slight use remains visible: 1 percent of a 300
      // wide bar would be 3 and is drawn as 7.
      float const w = std::max(h, width * u->used_share);
      list.AddRectFilled(at, {at.x + w, at.y + h}, (u->low ? pk::warning() : pk::accent()).imgui(), 4);
    }
  } else if (e.traffic_left) {
    split_row(fonts, tr(TextId::usage_traffic_left, language), byte_amount_text(*e.traffic_left), width);
  }
  if (e.throttled) pk::label(fonts, tr(TextId::usage_throttled, language), 14, pk::warning(), width);

  pk::gap(6);
  std::string const chips[] = {
      fmt::format("↓ {}  ↑ {}", speed_text(lang, e.down_kbps), speed_text(lang, e.up_kbps)),
      fmt::format("{} {} / {}", tr(TextId::usage_devices, language), devices, e.max_devices),
      fmt::format("{} {} / {}", tr(TextId::usage_online, language), online, e.max_online),
  };
  ImVec2 const origin = ImGui::GetCursorScreenPos();
  kit::WrappingRow row(origin, width, {6, 6});
  Color const fill = kit::pick(Color::premul(0x10, 0x10, 0x10, 0x10), Color::straight(0, 0, 0, 12));
  Color const base = pk::primary_text();
  Color const ink = Color::straight(base.r, base.g, base.b, 235);
  for (auto const& chip : chips) {
    // The glyphs are asked for before measuring, because the chip's size and place depend on the
    // text's width.
    fonts.want(chip);
    ImVec2 const t = pk::measure(fonts, chip, 12);
    ImVec2 const size{t.x + 18, 22};
    ImVec2 const at = row.place(size);
    list.AddRectFilled(at, {at.x + size.x, at.y + size.y}, fill.imgui(), 8);
    list.AddText(fonts.fonts().regular, 12, {at.x + 9, at.y + (size.y - t.y) / 2}, ink.imgui(), chip.c_str());
  }
  ImGui::SetCursorScreenPos(origin);
  // The chips are painted, not laid out as items, so the height of all wrapped lines is reserved
  // in one piece.
  ImGui::Dummy({width, row.height()});
  ImGui::PopStyleVar();
}

}  // namespace qel::gui::screens
