/*
 * Draws the connection panel from a DetailsInput alone: status line, four figures, then the
 * traffic block. The functions at the top are plain calculations for texts, axis and points; the
 * helpers in the unnamed namespace issue the draw commands. draw_connection_details lays
 * everything out from the given corners and works out the ChartAxis once, so the unit in the
 * heading, the grid labels and both curves share one scale. Rates that are NaN or negative are
 * accepted and count as zero.
 */
#include "qel-gui/screens/details.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "qel-gui/kit/draw.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/kit/widgets.hpp"
#include "qel-gui/screens/home_colors.hpp"

namespace qel::gui::screens {

namespace colors = home_colors;
using kit::Color;
using kit::TextId;

std::string byte_amount(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static char const* const units[] = {"KB", "MB", "GB"};
  double v = double(bytes) / 1024;
  int unit = 0;
  // Stops at GB however large the value is: 1536 bytes read "1.5 KB", and 5 times 1024 GB reads
  // "5120.0 GB".
  while (v >= 1024 && unit < 2) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, units[unit]);
}

std::uint64_t rate_count(float rate) {
  if (!(rate > 0)) return 0;  // negative or NaN
  // 2^64 as a float: anything at or above it is the largest count.
  if (rate >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  // The checks above are also what makes this conversion defined, since a float outside the
  // integer's range has no valid result. The fraction is dropped: 1535.9 counts as 1535.
  return std::uint64_t(rate);
}

std::string format_bytes(std::string_view label, float rate) {
  return fmt::format("{} {}/s", label, byte_amount(rate_count(rate)));
}

std::string connected_time_text(std::uint64_t seconds, kit::Language language) {
  auto const t = [&](TextId id) { return kit::text(id, language); };
  if (seconds < 60) return fmt::format("{} {}", seconds, t(TextId::home_unit_seconds));
  // Everything is rounded down: 119 seconds are 1 min, and 3725 seconds are 1 h and, from the
  // remaining 125 seconds, 2 min. Hours are not turned into days, so 90000 seconds read 25 h 0
  // min.
  auto const hours = seconds / 3600, minutes = seconds % 3600 / 60;
  if (seconds < 3600) return fmt::format("{} {}", minutes, t(TextId::home_unit_minutes));
  return fmt::format("{} {} {} {}", hours, t(TextId::home_unit_hours), minutes, t(TextId::home_unit_minutes));
}

ChartAxis chart_axis(std::span<RateSample const> samples) {
  ChartAxis a;
  // The largest rate starts at 0, so negative rates never set the scale.
  for (auto const& s : samples)
    for (float v : {s.down, s.up})
      if (!std::isnan(v)) a.max = std::max(a.max, v);
  if (a.max >= 1048576) {
    a.unit = "MB";
    a.divisor = 1048576;
  } else if (a.max >= 1024) {
    a.unit = "KB";
    a.divisor = 1024;
  }
  // The top line is the smallest of 1, 2, 2.5, 5 or 10 times a power of ten that reaches the
  // largest rate in its unit. A rate of 300000 is about 293 KB; the power is 100, 250 is too low
  // and 500 fits, so top becomes 500 * 1024 = 512000.
  double const v = a.max / a.divisor;
  double top = 1;
  if (v > 0) {
    double const p = std::pow(10.0, std::floor(std::log10(v)));
    // Stands when none of the smaller factors reaches v: 7 gives 10.
    top = 10 * p;
    for (double f : {1.0, 2.0, 2.5, 5.0})
      if (f * p >= v) {
        top = f * p;
        break;
      }
  }
  // At least one unit, which matters for an idle chart and for rates under 1 byte per second; top
  // is therefore never zero when it is divided by.
  a.top = std::max(top, 1.0) * a.divisor;
  return a;
}

// On an axis up to 5 the three grid lines read "5.0", "2.5" and "0".
std::string axis_label(double value) {
  if (value >= 10 || value == 0) return fmt::format("{:.0f}", value);
  return fmt::format("{:.1f}", value);
}

std::vector<ImVec2> chart_points_from_samples(std::span<RateSample const> ring, PlotRect plot, float step, float offset,
                                              std::function<float(RateSample const&)> const& value_of, double max) {
  std::vector<ImVec2> points;
  points.reserve(ring.size());
  float const height = plot.bottom - plot.top;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    // A max of zero or less puts the points on the floor instead of dividing by it.
    double share = max > 0 ? double(value_of(ring[i])) / max : 0;
    if (!(share > 0)) share = 0;  // negative or NaN rates sit on the floor
    // Screen y grows downwards, hence the subtraction: with the bottom at 200, a height of 100 and
    // a value of a quarter of max, y is 175.
    points.push_back({plot.left + step * (float(i) + offset), plot.bottom - float(std::min(share, 1.0)) * height});
  }
  return points;
}

int load_band(std::uint64_t score) { return score < 51 ? 0 : score <= 80 ? 1 : 2; }

namespace {

ImFont* font() { return ImGui::GetFont(); }

// Measures on a single line: the width limit is out of reach and a wrap width of 0 turns wrapping
// off.
ImVec2 text_size(float size, std::string const& s) { return font()->CalcTextSizeA(size, 1e9f, 0, s.c_str()); }

void text(ImDrawList& list, ImVec2 at, float size, Color c, std::string const& s) {
  list.AddText(font(), size, at, c.imgui(), s.c_str());
}

// A polyline in dashes whose pattern runs on across the points.
void dashed_polyline(ImDrawList& list, std::span<ImVec2 const> pts, Color c, float thickness, float dash, float gap) {
  float phase = 0;  // distance into the current dash + gap period
  for (std::size_t i = 1; i < pts.size(); ++i) {
    ImVec2 const a = pts[i - 1], b = pts[i];
    float const len = std::hypot(b.x - a.x, b.y - a.y);
    float at = 0;
    // A segment of length zero never enters the loop, so the divisions by len below are not
    // reached with zero.
    while (at < len) {
      // Distance to the next change between dash and gap. With dash 4 and gap 3, phase 1 has 3
      // left of the dash, and phase 5 has 2 left of the gap.
      float const period_left = (phase < dash ? dash : dash + gap) - phase;
      float const run = std::min(period_left, len - at);
      if (phase < dash) {
        float const t0 = at / len, t1 = (at + run) / len;
        list.AddLine({a.x + (b.x - a.x) * t0, a.y + (b.y - a.y) * t0}, {a.x + (b.x - a.x) * t1, a.y + (b.y - a.y) * t1},
                     c.imgui(), thickness);
      }
      at += run;
      // Carried over into the next segment; starting at 0 each time would draw short segments as a
      // solid line.
      phase = std::fmod(phase + run, dash + gap);
    }
  }
}

// The area between the line and the floor, as one strip of quads.
void fill_under(ImDrawList& list, std::span<ImVec2 const> pts, float floor, Color c) {
  // Also guards the size() - 1 below, which would wrap around for an empty span.
  if (pts.size() < 2) return;
  ImVec2 const uv = ImGui::GetDrawListSharedData()->TexUvWhitePixel;
  ImU32 const col = c.imgui();
  // The reserved counts must equal what the loop writes, 6 indices and 4 vertices per segment: 5
  // points give 24 and 16.
  list.PrimReserve(int(pts.size() - 1) * 6, int(pts.size() - 1) * 4);
  for (std::size_t i = 1; i < pts.size(); ++i) {
    // Read before the four vertices are written, because each write moves the counter on. The
    // indices then form two triangles that share the diagonal from corner 0 to corner 2.
    ImDrawIdx const base = ImDrawIdx(list._VtxCurrentIdx);
    list.PrimWriteVtx(pts[i - 1], uv, col);
    list.PrimWriteVtx(pts[i], uv, col);
    list.PrimWriteVtx({pts[i].x, floor}, uv, col);
    list.PrimWriteVtx({pts[i - 1].x, floor}, uv, col);
    for (int k : {0, 1, 2, 0, 2, 3}) list.PrimWriteIdx(ImDrawIdx(base + k));
  }
}

void hint(ImVec2 min, ImVec2 max, std::string_view s) {
  // The rectangle is tested without clipping, so the window test is needed to keep the hint away
  // when another window covers the tile. An open popup alone does not suppress it.
  if (!ImGui::IsMouseHoveringRect(min, max, false) || !ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup))
    return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 24);
  // The end is passed along because a string_view need not end in a zero byte.
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

Color state_color(DetailsState s) {
  switch (s) {
    case DetailsState::idle: return colors::grey();
    case DetailsState::pending: return colors::amber();
    case DetailsState::connected: return colors::accent();
  }
  return colors::grey();
}

void draw_chart(ImDrawList& list, ImVec2 min, ImVec2 max, DetailsInput const& in, ChartAxis const& axis) {
  PlotRect const plot{min.x + 34, min.y + 6, max.x, max.y - 6};
  // A panel with no room left after the 34 for the grid labels and the margins draws no chart.
  if (plot.right <= plot.left || plot.bottom <= plot.top) return;
  Color const grid = colors::with_opacity(colors::muted(), 0.35f);
  for (float f : {1.0f, 0.5f, 0.0f}) {
    float const y = plot.bottom - f * (plot.bottom - plot.top);
    kit::dashed_line(list, {plot.left, y}, {plot.right, y}, grid, 1.0f, 2, 5);
    // top is in bytes per second; the divisor takes it back to the unit named in the heading.
    auto const label = axis_label(axis.top * f / axis.divisor);
    ImVec2 const t = text_size(10.5f, label);
    text(list, {plot.left - 8 - t.x, y - t.y / 2}, 10.5f, colors::muted(), label);
  }
  // Sixty samples span 59 steps. A shorter ring is pushed to the right: with 10 samples the offset
  // is 50, so the newest, at index 9, lands on step 59, the right edge.
  float const step = (plot.right - plot.left) / 59;
  float const offset = float(60 - std::min<std::size_t>(in.samples.size(), 60));
  auto const down = chart_points_from_samples(in.samples, plot, step, offset, [](auto const& s) { return s.down; },
                                              axis.top);
  auto const up = chart_points_from_samples(in.samples, plot, step, offset, [](auto const& s) { return s.up; },
                                            axis.top);
  // The fill goes first so that both lines lie on top of it.
  fill_under(list, down, plot.bottom, colors::with_opacity(colors::accent(), 0.10f));
  if (down.size() >= 2) list.AddPolyline(down.data(), int(down.size()), colors::accent().imgui(), 0, 1.5f);
  dashed_polyline(list, up, colors::red(), 1.2f, 4, 3);
}

}  // namespace

void draw_connection_details(ImDrawList& list, ImVec2 min, ImVec2 max, DetailsInput const& in) {
  auto const t = [&](TextId id) { return std::string(kit::text(id, in.language)); };
  // Status line.
  Color const dot = state_color(in.state);
  list.AddCircleFilled({min.x + 6, min.y + 14}, 6, dot.imgui());
  ImVec2 const st = text_size(13, in.status_text);
  text(list, {min.x + 22, min.y + 14 - st.y / 2}, 13, dot, in.status_text);
  kit::record_text("details-status", in.status_text, {min.x + 22, min.y + 14 - st.y / 2},
                   {min.x + 22 + st.x, min.y + 14 + st.y / 2});
  if (in.connected_seconds) {
    auto const since = connected_time_text(*in.connected_seconds, in.language);
    ImVec2 const ct = text_size(11.5f, since);
    text(list, {min.x + 22 + st.x + 12, min.y + 14 - ct.y / 2}, 11.5f, colors::muted(), since);
  }

  // The card.
  ImVec2 const c0{min.x, min.y + 30}, c1 = max;
  list.AddRectFilled(c0, c1, kit::pick(Color::straight(0, 0, 0, 56), Color::straight(255, 255, 255, 112)).imgui(), 10);

  // Figures: two columns 180 apart, two rows.
  float const row_h = std::max(44.0f, (c1.y - c0.y - 28) / 2);
  struct Tile {
    TextId label, hint;
    std::string value;
  };
  std::string const dash = "—";
  // The order fixes the place, row by row from the left, and index 1 is the one that gets the load
  // bar below. A figure that is not known shows a dash, and so does the address while not
  // connected, even if the host is known.
  Tile const tiles[4] = {
      {TextId::home_vpn_ip, TextId::home_vpn_ip_hint,
       in.state == DetailsState::connected && !in.host.empty() ? in.host : dash},
      {TextId::home_server_load, TextId::home_server_load_hint,
       in.load_score ? fmt::format("{}%", *in.load_score) : dash},
      {TextId::home_protocol, TextId::home_protocol_hint,
       in.quic ? std::string(*in.quic ? "QUIC (UDP)" : "TLS (TCP)") : dash},
      {TextId::home_total_traffic, TextId::home_total_traffic_hint,
       in.total_traffic ? byte_amount(*in.total_traffic) : dash},
  };
  // In a card from 0 to 600 the figures end at 366, the divider stands at 374 and the traffic
  // block runs from 386 to 588. In a narrower card the 12 margin sets the limit.
  float const figures_right = std::min(c1.x - 12, c0.x + 16 + 180 + 170);
  for (int i = 0; i < 4; ++i) {
    float const x = c0.x + 16 + float(i % 2) * 180, y = c0.y + 14 + float(i / 2) * row_h;
    // The right column shrinks first: in a card 300 wide it starts at 196 and keeps 92. The width
    // never goes below zero.
    float const w = std::max(0.0f, std::min(170.0f, figures_right - x));
    text(list, {x, y}, 10.5f, colors::muted(), t(tiles[i].label));
    list.PushClipRect({x, y}, {x + w, y + 40}, true);
    kit::clipped_text(list, {x, y + 19}, 12.5f, colors::strong(), tiles[i].value, w);
    list.PopClipRect();
    if (i == 1 && in.load_score) {
      // The load bar right of the figure.
      float const vx = x + text_size(12.5f, tiles[i].value).x + 10, bx1 = x + w - 6;
      float const by = y + 19 + 8;
      // With 12 or less left beside the figure, the bar is left out.
      if (bx1 - vx > 12) {
        list.AddRectFilled({vx, by - 3}, {bx1, by + 3},
                           kit::pick(Color::straight(255, 255, 255, 24), Color::straight(0, 0, 0, 18)).imgui(), 3);
        // Only the bar's length is capped; the figure and the colour use the score as it is, so
        // 130 gives a full red bar beside "130%".
        float const share = float(std::min<std::uint64_t>(*in.load_score, 100)) / 100;
        Color const fill = std::array{colors::accent(), colors::amber(), colors::red()}[load_band(*in.load_score)];
        if (share > 0) list.AddRectFilled({vx, by - 3}, {vx + (bx1 - vx) * share, by + 3}, fill.imgui(), 3);
      }
    }
    hint({x, y}, {x + w, y + 40}, kit::text(tiles[i].hint, in.language));
  }

  // Divider, then the traffic block.
  float const dx = figures_right + 8;
  list.AddLine({dx, c0.y + 12}, {dx, c1.y - 12},
               kit::pick(Color::straight(0, 0, 0, 12), Color::straight(255, 255, 255, 16)).imgui(), 1.0f);
  ImVec2 const b0{dx + 12, c0.y + 10}, b1{c1.x - 12, c1.y - 8};
  // Leaves before the clip rectangle is pushed, so push and pop stay paired; the figures are
  // already drawn by then.
  if (b1.x - b0.x < 40) return;
  list.PushClipRect(b0, b1, true);
  auto const axis = chart_axis(in.samples);
  text(list, b0, 12, colors::muted(), fmt::format("{} ({}/s)", t(TextId::home_traffic_heading), axis.unit));
  // An empty ring shows both rates as zero.
  RateSample const newest = in.samples.empty() ? RateSample{} : in.samples.back();
  // While not connected, the rates turn muted but the short marks keep the colours of their
  // curves.
  bool const up = in.state == DetailsState::connected;
  float x = b0.x;
  float const ry = b0.y + 18;
  for (int k = 0; k < 2; ++k) {
    Color const series = k == 0 ? colors::accent() : colors::red();
    auto const s = format_bytes(k == 0 ? "↓" : "↑", k == 0 ? newest.down : newest.up);
    ImVec2 const ts = text_size(12, s);
    list.AddLine({x, ry + ts.y / 2}, {x + 10, ry + ts.y / 2}, series.imgui(), 2.0f);
    text(list, {x + 14, ry}, 12, up ? series : colors::muted(), s);
    // The second rate starts after the first one's measured width, so it moves along as the digits
    // grow.
    x += 14 + ts.x + 14;
  }
  list.PopClipRect();
  draw_chart(list, {b0.x, b0.y + 36}, b1, in, axis);
}

}  // namespace qel::gui::screens
