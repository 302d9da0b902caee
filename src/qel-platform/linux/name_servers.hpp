#pragma once
// Name servers on Linux: through systemd-resolved (resolvectl) when it runs,
// else by rewriting resolv.conf, keeping the host's file as a saved copy
// that is put back when the tunnel goes or at the next start.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"
#include "qel-platform/command_runner.hpp"

namespace qel::platform {

inline constexpr std::string_view kResolvectlTool = "resolvectl";
// First line of a resolv.conf this program wrote.
inline constexpr std::string_view kResolvConfMarker = "# QEL tunnel";
inline constexpr std::string_view kResolvConfSavedSuffix = ".qel-saved";

struct NameServerSettings {
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // None: use systemd-resolved when it runs.
  std::optional<bool> use_resolved;
};

bool systemd_resolved_running();

// resolvectl argument lists: the servers on the link, the link as the route
// for every name ("~."), the link as a default route, and giving it back.
std::vector<std::string> resolvectl_dns_args(std::string_view link, std::span<const IpAddr> servers);
std::vector<std::string> resolvectl_domain_args(std::string_view link);
std::vector<std::string> resolvectl_default_route_args(std::string_view link);
std::vector<std::string> resolvectl_revert_args(std::string_view link);
std::vector<std::string> resolvectl_flush_args();

std::string resolv_conf_text(std::span<const IpAddr> servers);
std::filesystem::path resolv_conf_saved_path(const std::filesystem::path& resolv_conf);

// Writes our resolv.conf; the host's file is saved first unless the current
// one is already ours (a run that ended without restoring).
Result<void> write_resolv_conf(const std::filesystem::path& path, std::span<const IpAddr> servers);
// Puts the saved copy back when the current file is ours; drops a saved copy
// when someone else has written the file since. Nothing saved: nothing to do.
Result<void> restore_resolv_conf(const std::filesystem::path& path);

boost::asio::awaitable<Result<void>> apply_name_servers(CommandRunner& runner, NameServerSettings settings,
                                                        std::string link, std::vector<IpAddr> servers);
// The link may be empty at service start: resolved forgets a link's servers
// when the link goes, so only the file backend has anything to give back.
boost::asio::awaitable<Result<void>> restore_name_servers(CommandRunner& runner, NameServerSettings settings,
                                                          std::string link);

}  // namespace qel::platform
