#pragma once
// One-line notices above the home card: the service's problem, an expired
// sign-in, the control plane's announcement.

#include <optional>
#include <string>
#include <vector>

#include "qel-gui/app/app.hpp"

namespace qel::gui::screens {

enum class BannerKind : std::uint8_t { announcement = 0, sign_in = 1, service = 2 };

// What sits at the banner's right end.
enum class BannerEnd : std::uint8_t {
  action,  // a button labelled with the action
  cross,   // a close cross ("Dismiss")
  busy,    // a passive sign: the banner's work is under way, nothing to click
};

struct Banner {
  std::string text;
  std::optional<std::string> action;  // the label, with BannerEnd::action
  kit::Color colour;
  BannerKind kind;
  BannerEnd end = BannerEnd::cross;
};

// The banners of this frame, in their order.
std::vector<Banner> build_banners(app::App const& app);

// The announcement as it is shown and fingerprinted: trimmed, or none when empty.
std::optional<std::string> trimmed_announcement(app::App const& app);

// Draws the column from (left, top) to right; returns the top of the slot
// after the last banner. Runs the action of the last banner clicked.
float draw_banners(app::App& app, std::vector<Banner> const& banners, float left, float right, float top);

// The dismissed fingerprint as "announcement-dismissed.txt" holds it.
std::string fingerprint_text(std::uint64_t fingerprint);

}  // namespace qel::gui::screens
