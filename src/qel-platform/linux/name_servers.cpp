/*
 * Points the host's name resolution at given servers and later undoes it, either with resolvectl
 * commands for a link or by rewriting resolv.conf. A setting can fix the choice; otherwise a probe
 * for systemd-resolved, made at each call, decides. The file way keeps its state on disk alone:
 * the marker line tells whose file is in place and a saved copy beside it holds the host's entry,
 * so a later run can restore what an earlier one left.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-platform/linux/name_servers.hpp"

#include "qel-core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qel::platform {

namespace {

Error errno_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error::typed(std::error_code(err, std::system_category()),
                      fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The marker must be the whole first line: "# QEL tunnel" followed by a newline or the end of the
// file matches, "# QEL tunnel 2" does not. A file that cannot be opened counts as not ours.
bool is_ours(const std::filesystem::path& path) {
  auto text = read_small_file(path);
  if (!text) return false;
  std::string_view t = *text;
  return t.starts_with(kResolvConfMarker) &&
         (t.size() == kResolvConfMarker.size() || t[kResolvConfMarker.size()] == '\n');
}

// resolv.conf must stay readable by every process that resolves names.
Result<void> write_atomically(const std::filesystem::path& path, std::string_view text) {
  return with_context(qel::core::write_file_atomically(path, text, 0644),
                      fmt::format("cannot replace {}", path.string()));
}

// lstat looks at the entry itself, so a symbolic link whose target is missing still counts as
// present and gets saved.
bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Needs both the service's socket and an executable resolvectl, since the changes are made through
// that tool. An error while looking for the socket reads as not running.
bool systemd_resolved_running() {
  std::error_code ec;
  return std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve", ec) &&
         ::access("/usr/bin/resolvectl", X_OK) == 0;
}

std::vector<std::string> resolvectl_dns_args(std::string_view link, std::span<const IpAddr> servers) {
  std::vector<std::string> args{"dns", std::string(link)};
  for (const auto& s : servers) args.push_back(s.to_string());
  return args;
}
std::vector<std::string> resolvectl_domain_args(std::string_view link) { return {"domain", std::string(link), "~."}; }
std::vector<std::string> resolvectl_default_route_args(std::string_view link) {
  return {"default-route", std::string(link), "true"};
}
std::vector<std::string> resolvectl_revert_args(std::string_view link) { return {"revert", std::string(link)}; }
std::vector<std::string> resolvectl_flush_args() { return {"flush-caches"}; }

std::string resolv_conf_text(std::span<const IpAddr> servers) {
  std::string text(kResolvConfMarker);
  text += '\n';
  for (const auto& s : servers) text += fmt::format("nameserver {}\n", s.to_string());
  return text;
}

std::filesystem::path resolv_conf_saved_path(const std::filesystem::path& resolv_conf) {
  auto saved = resolv_conf;
  saved += std::string(kResolvConfSavedSuffix);
  return saved;
}

Result<void> write_resolv_conf(const std::filesystem::path& path, std::span<const IpAddr> servers) {
  auto saved = resolv_conf_saved_path(path);
  // When our own text is already in place, saving again would replace the host's copy with it, so
  // only the servers are rewritten.
  if (!is_ours(path)) {
    // A hard link keeps the host's entry exactly (a symbolic link stays one)
    // and leaves no moment without a file.
    ::unlink(saved.c_str());
    // link() does not overwrite an existing name, hence the unlink before it. With no entry at the
    // path there is nothing to save.
    if (exists_no_follow(path) && ::link(path.c_str(), saved.c_str()) != 0) {
      // Taken at once, because reading the file below can change errno.
      int err = errno;
      auto text = read_small_file(path);
      // Where no hard link can be made, the contents are saved instead, and a symbolic link is
      // then kept as a plain file. If they cannot be read either, the link's error is returned and
      // resolv.conf stays untouched.
      if (!text) return std::unexpected(errno_error("cannot save", path, err));
      if (auto r = write_atomically(saved, *text); !r) return r;
    }
  }
  return write_atomically(path, resolv_conf_text(servers));
}

Result<void> restore_resolv_conf(const std::filesystem::path& path) {
  auto saved = resolv_conf_saved_path(path);
  if (!exists_no_follow(saved)) return {};
  if (!is_ours(path)) {
    // Someone else wrote the file since: theirs wins.
    ::unlink(saved.c_str());
    return {};
  }
  // The rename also removes the saved name, so a second restore finds nothing to do.
  if (::rename(saved.c_str(), path.c_str()) != 0) return std::unexpected(errno_error("cannot restore", path, errno));
  return {};
}

// settings, link and servers are taken by value to live in the coroutine across its waits; runner
// is a reference and must outlive them.
boost::asio::awaitable<Result<void>> apply_name_servers(CommandRunner& runner, NameServerSettings settings,
                                                        std::string link, std::vector<IpAddr> servers) {
  bool resolved = settings.use_resolved.value_or(systemd_resolved_running());
  if (!resolved) co_return write_resolv_conf(settings.resolv_conf, servers);
  // The flush comes last, so that answers cached before the new servers were set are dropped.
  std::vector<std::vector<std::string>> steps{resolvectl_dns_args(link, servers), resolvectl_domain_args(link),
                                              resolvectl_default_route_args(link), resolvectl_flush_args()};
  for (auto& args : steps) {
    auto pending = run_command(runner, std::string(kResolvectlTool), std::move(args));
    auto r = co_await std::move(pending);
    // The first failure ends the sequence; what earlier steps set on the link stays until it is
    // reverted.
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> restore_name_servers(CommandRunner& runner, NameServerSettings settings,
                                                          std::string link) {
  // A file left by a run on a host without resolved is given back either way.
  if (auto r = restore_resolv_conf(settings.resolv_conf); !r) co_return r;
  bool resolved = settings.use_resolved.value_or(systemd_resolved_running());
  if (!resolved || link.empty()) co_return Result<void>{};
  // One revert undoes the servers, the domain and the default-route setting together.
  std::vector<std::vector<std::string>> steps{resolvectl_revert_args(link), resolvectl_flush_args()};
  for (auto& args : steps) {
    auto pending = run_command(runner, std::string(kResolvectlTool), std::move(args));
    auto r = co_await std::move(pending);
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  co_return Result<void>{};
}

}  // namespace qel::platform
