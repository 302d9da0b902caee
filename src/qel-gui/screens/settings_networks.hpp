#pragma once
// The network list editor of the split-tunnelling page: a hint, a
// multi-line field and a status row naming the lines that are not
// networks, in a card.

#include <optional>
#include <string>
#include <string_view>

#include "qel-gui/kit/texts.hpp"
#include "qel-gui/records/connection_options.hpp"

namespace qel::gui::app {
class App;
}

namespace qel::gui::screens {

// What the status row says of a parse; empty text for nothing.
struct NetworkListStatus {
  std::string text;
  bool error = false;
};
NetworkListStatus network_list_status(NetworkListParse const& parse, bool has_default, kit::Language language,
                                      bool cjk_loaded);

// Both true when the list text changed this frame (typing or Reset).
bool network_list_editor(app::App& app, std::string& text, std::string_view hint,
                         std::optional<std::string_view> default_text);
bool card_frame(app::App& app, std::string& text, std::string_view hint, std::optional<std::string_view> default_text);

}  // namespace qel::gui::screens
