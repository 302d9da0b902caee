/*
 * Builds full paths for system tools: the Windows form is pure text, while the Linux form checks
 * the disk.
 */
#include "qel-platform/system_tool.hpp"

#include <unistd.h>

#include <array>

namespace qel::platform {

std::string windows_system_tool_path(const std::optional<std::string>& system_root, std::string_view tool) {
  std::string path = system_root ? *system_root : std::string("C:\\Windows");
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += "System32\\";
  path += tool;
  return path;
}

Result<std::string> system_tool_command(std::string_view tool) {
  if (tool.empty()) return fail("empty tool name");
  if (tool.front() == '/') return std::string(tool);
  // A relative path such as "sub/ip" is refused, since joined to a folder below it could lead
  // elsewhere.
  if (tool.find('/') != std::string_view::npos) return fail(fmt::format("{}: not a plain tool name", tool));
  static constexpr std::array<std::string_view, 4> dirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  for (auto dir : dirs) {
    std::string path = fmt::format("{}/{}", dir, tool);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  // The typed error code lets a caller tell a missing tool from a bad name.
  return fail_typed(std::make_error_code(std::errc::no_such_file_or_directory), fmt::format("{}: not found", tool));
}

}  // namespace qel::platform
