#pragma once
// "favorites.txt" in the desktop state folder: the favourite node ids in
// byte order, one a line, no line feed after the last.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace qel::gui::screens {

inline constexpr std::string_view kFavouritesFile = "favorites.txt";

// Lines trimmed, empty ones skipped, duplicates once; a missing or
// unreadable file is the empty set.
std::set<std::string> read_favourites(std::filesystem::path const& state_folder);
std::string render_favourites(std::set<std::string> const& ids);
// Adds the id when absent, else removes it, then writes the whole set again
// (0644; a failed write is dropped: the next toggle writes it all again).
void toggle_favourite(std::set<std::string>& ids, std::string const& id, std::filesystem::path const& state_folder);

}  // namespace qel::gui::screens
