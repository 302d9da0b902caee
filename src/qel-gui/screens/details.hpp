#pragma once
// The connection details under the home card: the status dot with the phase
// and the time connected, four figures (public address, server load,
// protocol, total traffic) and the traffic chart of the last 60 samples.
// Drawn every frame from the App; nothing is kept between frames.

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel-gui/connection/texts.hpp"
#include "qel-gui/kit/texts.hpp"

namespace qel::gui::app {
class App;
enum class StateShade : std::uint8_t;
}  // namespace qel::gui::app

namespace qel::gui::screens {

// Download and upload rate in bytes per second.
struct RateSample {
  float down = 0;
  float up = 0;
};

// "{} B" under 1024, else divided by 1024 at most three times (while 1024
// or more) with one decimal and KB, MB or GB.
std::string byte_amount(std::uint64_t bytes);
// A rate as a count: negative or NaN gives 0, beyond the largest count the
// largest count.
std::uint64_t rate_count(float rate);
// "{label} {amount}/s".
std::string format_bytes(std::string_view label, float rate);

// How long the run has been connected: "59 s", "1 min", "1 h 2 min".
std::string connected_time_text(std::uint64_t seconds, kit::Language language);

struct ChartAxis {
  float max = 0;         // largest rate of the ring, NaN ignored
  char const* unit = "B";
  double divisor = 1;
  double top = 1;        // the value of the top grid line, bytes per second
};
ChartAxis chart_axis(std::span<RateSample const> samples);
// A grid line's label: the value over the divisor, "{:.0}" from 10 and for
// 0, else "{:.1}".
std::string axis_label(double value);

struct PlotRect {
  float left, top, right, bottom;
};
// One point per sample in ring order: x = left + step (i + offset), y from
// the bottom by value / max of the height, no higher than the top.
std::vector<ImVec2> chart_points_from_samples(std::span<RateSample const> ring, PlotRect plot, float step, float offset,
                                              std::function<float(RateSample const&)> const& value_of, double max);

// 0 grey, 1 amber, 2 accent.
enum class DetailsState : std::uint8_t { idle = 0, pending = 1, connected = 2 };

struct DetailsInput {
  DetailsState state = DetailsState::idle;
  std::string status_text;
  std::optional<std::uint64_t> connected_seconds;  // none while not connected
  std::string host;                                // of the node in use; empty when unknown
  std::optional<std::uint64_t> load_score;
  std::optional<bool> quic;                        // the phase's transport: QUIC (true), TLS (false)
  std::optional<std::uint64_t> total_traffic;      // none without a connection task
  std::span<RateSample const> samples;             // oldest first, at most 60
  kit::Language language = kit::Language::en;
};

// The load bar's colour band: 0 accent (below 51), 1 amber (51 to 80), 2 red.
int load_band(std::uint64_t score);

// Draws the panel in (min, max); the hovered tile's hint as a tooltip.
void draw_connection_details(ImDrawList& list, ImVec2 min, ImVec2 max, DetailsInput const& in);

// The details as the App has them this frame, drawn into (min, max).
void connection_details(app::App& app, app::StateShade shade, ImVec2 min, ImVec2 max);
// What the status line reads of the App: the one view the details, the
// kill-switch page and the diagnostics package build their status text from.
ConnectionView connection_view(app::App const& app);

}  // namespace qel::gui::screens
