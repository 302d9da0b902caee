#pragma once
// "favorites.txt" in the desktop state folder: the favourite node ids in
// byte order, one a line, no line feed after the last. The account model
// reads it when the window opens; the node panel writes it.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace qel::gui::screens {

using IdSet = std::set<std::string, std::less<>>;

std::string render_favourites(IdSet const& ids);
// Adds the id when absent, else removes it, then writes the whole set again
// (0644; a failed write is dropped: the next toggle writes it all again).
void toggle_favourite(IdSet& ids, std::string const& id, std::filesystem::path const& state_folder);

}  // namespace qel::gui::screens
