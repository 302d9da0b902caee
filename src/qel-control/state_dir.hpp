#pragma once
// Where the command line keeps its state by default, and the name this
// device goes by towards the control plane.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::control {

// An environment lookup, so tests need not change the process's own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// LOCALAPPDATA, else ProgramData, else /var/lib; then "QEL". Not created.
std::filesystem::path state_dir();
std::filesystem::path state_dir_from(const EnvLookup& env);

// COMPUTERNAME, else HOSTNAME (either when set and not empty), else the
// trimmed content of /etc/hostname when not empty, else "device".
std::string host_name();
std::string host_name_from(const EnvLookup& env, const std::filesystem::path& hostname_file);

}  // namespace qel::control
