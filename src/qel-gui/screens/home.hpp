#pragma once
// The home connection card: the node with its flag, the one big Connect or
// Disconnect button, the action chips, the notices about the connection,
// the account's status line and the plan line. Drawn every frame from the
// App; a click acts at once. Nothing is kept between frames.

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel-gui/kit/texts.hpp"

namespace qel::gui::app {
class App;
struct Headline;
enum class ConnectionLook : std::uint8_t;
}  // namespace qel::gui::app

namespace qel::gui::account {
struct AccountState;
}

namespace qel::gui::screens {

struct HomeCardInput {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> flag_code;  // two letters, of the node in use
  bool connect_enabled = false;
  bool running = false;  // a connection is being made or is up
};

// The card's input from the frame's headline.
HomeCardInput home_card_input(app::Headline const& head, app::ConnectionLook look);

// "A, B" in English, "A、B" in Chinese.
std::string join_names(std::vector<std::string> const& names, kit::Language language);
// Whole seconds left until a retry, plus 1; 1 once it is due (or when the
// time cannot be measured).
std::uint64_t retry_count(std::chrono::steady_clock::duration left);
// The plan line's parts: the plan, the time left, the traffic left.
std::string plan_line(kit::Language language, std::string const& plan, std::optional<std::int64_t> expires_at,
                      std::optional<std::int64_t> traffic_left, std::int64_t now_unix);

// The account's status line: offline data, why the service failed and the
// retry count, joined; none unless an error is held while nothing current
// is shown and the device has no account of its own. counting: the retry
// count moves, so the card asks for frames.
struct StatusLine {
  std::string text;
  bool counting = false;
};
std::optional<StatusLine> account_status_line(account::AccountState const& a, kit::Language language);

struct HomeCardResult {
  float bottom = 0;  // of what the card used
  std::optional<std::chrono::milliseconds> repaint_within;
};

// Where the last frame put the card's parts (tests probe them).
struct HomeRects {
  ImVec2 flag_min{}, flag_max{};
  ImVec2 button_min{}, button_max{};
  float title_right = 0;  // right end of the title as drawn
  bool button_enabled = false, button_focused = false;
  struct Chip {
    int id;  // 0 Reconnect, 1 Buy / redeem
    ImVec2 at;
  };
  std::vector<Chip> chips;
  ImVec2 plan_min{}, plan_max{};  // the clickable plan or no-plan line
};
HomeRects const& last_home_rects();

// Draws the card centred between left and right from top.
HomeCardResult home_card(app::App& app, HomeCardInput const& in, float left, float right, float top);

}  // namespace qel::gui::screens
