#pragma once
// The node the home card and the details speak of: the chosen node when it
// is listed and allowed, else the automatic choice; without an account, the
// server of the pasted link.

#include <cstdint>
#include <optional>
#include <string>

namespace qel::gui::app {
class App;
}

namespace qel::gui::screens {

struct NodeInUse {
  std::string host;
  std::optional<std::uint64_t> load_score;
};

std::optional<NodeInUse> node_in_use(app::App const& app);

}  // namespace qel::gui::screens
