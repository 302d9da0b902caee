#pragma once
// The left panel of the main window: without an account, the field the
// server's connection link is pasted into and the server it names; with an
// account, the node panel.

#include <imgui.h>

#include <optional>

#include "qel-records/link.hpp"
#include "qel-gui/app/app.hpp"

namespace qel::gui::screens {

// The link the text names, trimmed of white space; none when it is no link.
std::optional<records::Link> parse_link_text(std::string_view text);

// Runs in the given panel rectangle (screen coordinates), every frame.
void server_link_entry(app::App& app, app::StateShade shade, std::optional<records::Link> const& link, ImVec2 min,
                       ImVec2 max);

// The dot and the address of the link's server.
void server_address_row(app::App& app, app::StateShade shade, std::string const& address);

// The dot's colour: grey without a run, amber while it is not connected, accent once it is.
kit::Color run_dot_color(app::StateShade shade);

}  // namespace qel::gui::screens
