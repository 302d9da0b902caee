#pragma once
// `install-service` and `uninstall-service`: the systemd unit of the
// service (written with this program's path, enabled and (re)started) and
// its removal, which also lets the kill switch go. Tools run through the
// command runner with argument lists only. The service-control tool texts
// of the other platform are kept as pure builders.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/error.hpp"
#include "qel-platform/command_runner.hpp"

namespace qel::client::service {

inline constexpr std::string_view kUnitName = "qel-client.service";
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kDisplayName = "QEL Service (Lumivex)";
inline constexpr std::string_view kDescription = "Runs the Lumivex tunnel, its routes and the kill switch for the app.";

// The unit file for the program at this path.
std::string unit_file_text(const std::filesystem::path& program);
// One word of a unit's command line as systemd reads it back: in double
// quotes, with "\\" and "\"" escaped and "%" doubled.
std::string unit_command_word(std::string_view word);
// Why systemd would refuse this path as a unit's program (it takes no
// quotes, backslashes or control characters there), or empty.
std::optional<std::string> unit_program_fault(const std::filesystem::path& program);

// "{tool} {args} failed ({status}): {output, trimmed}"; status as
// "exit code: 1".
std::string tool_failure_text(std::string_view program, const std::vector<std::string>& args, std::string_view status,
                              std::string_view output);

struct InstallHost {
  platform::CommandRunner& runner;
  std::filesystem::path program;  // this program
  std::filesystem::path unit_dir = std::string(kUnitDir);
  std::function<Result<void>()> release_firewall;  // uninstall only
};

boost::asio::awaitable<Result<void>> install_service(InstallHost host);
boost::asio::awaitable<Result<void>> uninstall_service(InstallHost host);

// The command-line bodies: this program's own path, the real runner.
Result<void> install_service();
Result<void> uninstall_service(std::function<Result<void>()> release_firewall);

// This program's path (/proc/self/exe).
Result<std::filesystem::path> own_program_path();

// The other platform's service-control argument lists.
namespace sc {
inline constexpr std::string_view kServiceName = "QELService";
std::string bin_path(std::string_view program);
std::vector<std::string> stop_args();
std::vector<std::string> query_args();
// "create" for a new service, "config" for one that exists.
std::vector<std::string> register_args(bool exists, std::string_view program);
std::vector<std::string> description_args();
std::vector<std::string> failure_args();
std::vector<std::string> failure_flag_args();
std::vector<std::string> start_args();
std::vector<std::string> delete_args();
// "{} {} failed ({}): {}"
std::string failure_text(std::string_view program, const std::vector<std::string>& args, std::uint32_t code,
                         std::string_view output);
}  // namespace sc

}  // namespace qel::client::service
