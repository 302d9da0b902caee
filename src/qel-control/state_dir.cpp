/*
 * Works out the default state folder and the device name from the environment. The short forms
 * pass process_env to their _from counterparts, which make the choice with whatever lookup they
 * are given.
 */
#include "qel-control/state_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qel-core/text.hpp"

namespace qel::control {

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::filesystem::path state_dir() { return state_dir_from(process_env); }

std::filesystem::path state_dir_from(const EnvLookup& env) {
  std::filesystem::path base = "/var/lib";
  if (auto local = env("LOCALAPPDATA")) {
    base = *local;
  } else if (auto shared = env("ProgramData")) {
    base = *shared;
  }
  return base / "QEL";
}

std::string host_name() { return host_name_from(process_env, "/etc/hostname"); }

std::string host_name_from(const EnvLookup& env, const std::filesystem::path& hostname_file) {
  for (std::string_view name : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = env(name);
    // An empty name or one that is not valid UTF-8 is passed over, so the next source gets its
    // turn.
    if (value && !value->empty() && utf8_valid(*value)) return *value;
  }
  std::ifstream in(hostname_file, std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (utf8_valid(text)) {
      // Removes the newline that usually ends the file.
      std::string trimmed(trim_unicode(text));
      if (!trimmed.empty()) return trimmed;
    }
  }
  return "device";
}

}  // namespace qel::control
