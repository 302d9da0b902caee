/*
 * Gives the shell's tests a throwaway folder, exact file access and a made-up environment. A test
 * joins names to its TempFolder with "/", and the folder goes with the object. Files are opened in
 * binary mode so that checks on exact bytes hold.
 */
#pragma once
// Small fixtures of the shell's tests: a fresh folder, whole-file reads and
// writes.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "qel-gui/platform/desktop_platform.hpp"

namespace qel::gui::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-shell-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so it needs a writable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    // A test may have taken away the folder's permissions, which would block the removal.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A missing file gives nullopt, an empty one an empty string.
inline std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// An environment of just these variables.
inline platform::EnvReader env_of(std::map<std::string, std::string> env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace qel::gui::testing
