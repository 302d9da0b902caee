/*
 * Works out from environment variables where state is kept and which language is wanted, and makes
 * folders with mode 0700. The two lookups go through an EnvReader, so a caller can hand in its own
 * variables instead of process_env.
 */
#include "qel-gui/platform/desktop_platform.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "qel-core/fs.hpp"

namespace qel::gui::platform {

namespace fs = std::filesystem;

EnvReader process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

fs::path state_folder_from(const EnvReader& env) {
  if (auto local = env("LOCALAPPDATA")) return fs::path(*local) / "QEL";
  // A relative path is passed over and HOME is tried next.
  if (auto xdg = env("XDG_STATE_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "QEL";
  }
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".local" / "state" / "QEL";
  return fs::path("QEL");
}

std::optional<std::string> language_from_env(const EnvReader& env) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(name);
    if (!v) continue;
    std::string tag = *v;
    if (std::string_view(name) == "LANGUAGE") tag = tag.substr(0, tag.find(':'));
    // "de_DE.UTF-8" becomes "de_DE", and LANGUAGE "sv:en" has already become "sv". "C.UTF-8"
    // becomes "C", which names no language, so the next variable is asked.
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    return tag;
  }
  return std::nullopt;
}

Result<void> create_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty()) return std::unexpected(core::io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  // Walk down from the first missing parent so that each folder made here
  // gets 0700 whatever the umask says.
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    // The root is its own parent, so the walk must stop here.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have made the folder since the check, so EEXIST passes; the last check
    // refuses a plain file in its place.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(core::io_error_from_errno(errno));
  }
  if (!fs::is_directory(folder, ec)) return std::unexpected(core::io_error(std::make_error_code(std::errc::not_a_directory)));
  return {};
}

}  // namespace qel::gui::platform
