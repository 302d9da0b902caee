// The connection details as the App has them this frame.

#include <variant>

#include "qel-records/link.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/connection/texts.hpp"
#include "qel-gui/screens/details.hpp"
#include "qel-gui/screens/home_node.hpp"

namespace qel::gui::screens {

// Copies what the status wording needs out of the App into a plain view. The two hold fields are
// filled whether or not there is a connection; the others keep the defaults of ConnectionView when
// there is none.
ConnectionView connection_view(app::App const& app) {
  ConnectionView v;
  v.hold_notice = app.connection.hold_notice;
  v.stray_hold = app.connection.stray_hold;
  if (auto const& run = app.connection.connection) {
    v.has_connection = true;
    v.stop_requested = run->stop.token.is_cancelled();
    v.card = run->status.get();
    v.unusable = run->unusable;
  }
  return v;
}

namespace {

// True for QUIC, false for TLS over TCP. Empty when there is no connection, when its phase is not
// Connected, or when the transport is neither of the two. The snapshot is a local copy, so the
// pointer from get_if stays valid until the return.
std::optional<bool> transport_of(app::App const& app) {
  auto const& run = app.connection.connection;
  if (!run) return std::nullopt;
  auto const snapshot = run->status.get();
  auto const* up = std::get_if<records::phase::Connected>(&snapshot.phase);
  if (!up) return std::nullopt;
  if (up->transport == records::TransportKind::Quic) return true;
  if (up->transport == records::TransportKind::TlsTcp) return false;
  return std::nullopt;
}

}  // namespace

void connection_details(app::App& app, app::StateShade shade, ImVec2 min, ImVec2 max) {
  DetailsInput in;
  // Converted by number, so the values of StateShade and DetailsState must keep matching.
  in.state = DetailsState(std::uint8_t(shade));
  in.language = app.ui_language();
  in.status_text = phase_text(connection_view(app), TextLanguage{std::uint8_t(app.language), app.cjk_loaded()});
  if (app.connected_since) {
    auto const d = app.now() - *app.connected_since;
    // A start time later than now() shows as 0; cast to unsigned, the negative difference would
    // become a huge number. Fractions are cut, so 59.9 s gives 59.
    in.connected_seconds = d.count() > 0 ? std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(d).count()) : 0;
  }
  if (auto node = node_in_use(app)) {
    in.host = node->host;
    in.load_score = node->load_score;
  }
  in.quic = transport_of(app);
  if (app.has_connection_task()) {
    TrafficCounters now{};
    if (app.host()) now = app.host()->service_link().watches()->traffic.get();
    // Until the baseline is known nothing of this connection has been counted.
    auto const base = app.connection.traffic_baseline.value_or(now);
    // Each direction is held at 0 separately, so a counter below its baseline cannot wrap around.
    // With a baseline of tx 100, rx 50 and counters now at tx 160, rx 40, the total is 60 + 0 =
    // 60.
    in.total_traffic = (now.tx > base.tx ? now.tx - base.tx : 0) + (now.rx > base.rx ? now.rx - base.rx : 0);
  }
  std::vector<RateSample> samples;
  samples.reserve(app.connection.rate_samples.size());
  for (auto const& [down, up] : app.connection.rate_samples) samples.push_back({down, up});
  in.samples = samples;
  app.fonts().want(in.status_text);
  app.fonts().want(in.host);
  app.fonts().want("↓↑—…");
  draw_connection_details(*ImGui::GetWindowDrawList(), min, max, in);
}

}  // namespace qel::gui::screens
