#pragma once
// Where system tools are started from: a fixed system folder, never a
// search of PATH, so a planted program of the same name is not run.

#include <optional>
#include <string>
#include <string_view>

#include "qel-core/error.hpp"

namespace qel::platform {

// Windows: %SystemRoot%\System32\<tool>, with C:\Windows when SystemRoot is
// unset. The tool may hold sub-folders ("WindowsPowerShell\v1.0\...").
std::string windows_system_tool_path(const std::optional<std::string>& system_root, std::string_view tool);

// Linux: an absolute tool path as given, else the first of /usr/sbin,
// /usr/bin, /sbin, /bin holding an executable of that name.
Result<std::string> system_tool_command(std::string_view tool);

}  // namespace qel::platform
