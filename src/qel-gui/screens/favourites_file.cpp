/*
 * Keeps the favourites file in step with the set in memory.
 */
#include "qel-gui/screens/favourites_file.hpp"

#include "qel-core/fs.hpp"
#include "qel-gui/account/state.hpp"

namespace qel::gui::screens {

std::string render_favourites(IdSet const& ids) {
  std::string out;
  for (auto const& id : ids) {
    // The separator goes before each id but the first; an empty set gives an empty string.
    if (!out.empty()) out += '\n';
    out += id;
  }
  return out;
}

void toggle_favourite(IdSet& ids, std::string const& id, std::filesystem::path const& state_folder) {
  // erase returns 0 for an absent id.
  if (!ids.erase(id)) ids.insert(id);
  (void)core::write_file_atomically(state_folder / account::kFavouritesFile, render_favourites(ids), 0644);
}

}  // namespace qel::gui::screens
