#include "qel-gui/screens/favourites_file.hpp"

#include <fstream>
#include <sstream>

#include "qel-core/fs.hpp"

namespace qel::gui::screens {
namespace {

std::string_view trim(std::string_view s) {
  auto const b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

}  // namespace

std::set<std::string> read_favourites(std::filesystem::path const& state_folder) {
  std::set<std::string> out;
  std::ifstream in(state_folder / kFavouritesFile, std::ios::binary);
  if (!in) return out;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return out;
  std::string_view rest = s.view();
  while (!rest.empty()) {
    auto const nl = rest.find('\n');
    auto const line = trim(rest.substr(0, nl));
    if (!line.empty()) out.emplace(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string render_favourites(std::set<std::string> const& ids) {
  std::string out;
  for (auto const& id : ids) {
    if (!out.empty()) out += '\n';
    out += id;
  }
  return out;
}

void toggle_favourite(std::set<std::string>& ids, std::string const& id, std::filesystem::path const& state_folder) {
  if (!ids.erase(id)) ids.insert(id);
  (void)core::write_file_atomically(state_folder / kFavouritesFile, render_favourites(ids), 0644);
}

}  // namespace qel::gui::screens
