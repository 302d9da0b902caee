/*
 * Creates network namespaces for tests by running the ip tool, and removes them when their NetNs
 * is destroyed. The two reason functions tell a test beforehand what the machine lacks. The first
 * create() in a process also sweeps away namespaces left by dead processes, which it recognises by
 * the name pattern of fresh_netns_name().
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <random>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "qel-platform/command_runner.hpp"
#include "qel-platform/system_tool.hpp"

namespace qel::test {

namespace {

bool has_net_admin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      // The text after "CapEff:" is a hexadecimal mask, and stoull skips the blank before it. A
      // mask of 1000 has bit 12 set and gives true; 0fff gives false.
      auto caps = std::stoull(line.substr(7), nullptr, 16);
      return (caps >> 12) & 1;  // CAP_NET_ADMIN
    }
  }
  return false;
}

Result<std::string> host_ip(std::vector<std::string> args) {
  platform::ProcessRunner runner(platform::ProcessRunnerOptions{std::chrono::seconds(10), {}, 1 << 20});
  return platform::run_command_blocking(runner, "ip", std::move(args));
}

// Namespaces of test processes that died before their clean-up ran (a
// crash, a killed run) carry the dead process's id in their name.
void remove_stale_namespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("qelt")) continue;
    auto x = name.find('x', 4);
    if (x == std::string::npos) continue;
    int pid = std::atoi(name.substr(4, x - 4).c_str());
    // In "qelt1234x0r0000beef" the pid is 1234. Signal 0 only tests for existence, and only ESRCH
    // proves the process is gone: EPERM, for instance, means it lives under another user.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)host_ip({"netns", "del", name});
    std::filesystem::remove_all("/etc/netns/" + name, ec);
  }
}

}  // namespace

std::optional<std::string> netns_unavailable_reason() {
  if (!has_net_admin()) return "needs CAP_NET_ADMIN (run as root) to create network namespaces";
  if (!platform::system_tool_command("ip")) return "needs the ip tool (iproute2)";
  return std::nullopt;
}

std::optional<std::string> tun_unavailable_reason() {
  if (auto why = netns_unavailable_reason()) return why;
  struct stat st;
  // The path must be a character device; an ordinary file of that name does not count.
  if (::stat("/dev/net/tun", &st) != 0 || !S_ISCHR(st.st_mode)) return "needs /dev/net/tun";
  return std::nullopt;
}

Result<void> enter_netns(const std::string& name) {
  std::string path = "/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  // Moves only the calling thread. Threads that already run stay where they are, while those it
  // starts later inherit the new namespace.
  int rc = ::setns(fd, CLONE_NEWNET);
  // Saved because close may overwrite errno before the message is built.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(fmt::format("cannot enter {}: {}", name, std::strerror(err)));
  return {};
}

std::string fresh_netns_name() {
  static std::atomic<int> counter{0};
  // The pid alone is not enough: a namespace left by a dead run whose pid
  // came round again would make "ip netns add" fail with "File exists".
  static const std::uint32_t run_token = std::random_device{}();
  // The counter separates names within a process; the token is drawn once and shared by them all.
  return fmt::format("qelt{}x{}r{:08x}", ::getpid(), counter++, run_token);
}

Result<std::unique_ptr<NetNs>> NetNs::create() {
  static std::once_flag swept;
  std::call_once(swept, remove_stale_namespaces);
  std::string name = fresh_netns_name();
  if (auto r = host_ip({"netns", "add", name}); !r) return std::unexpected(std::move(r.error()));
  // Owned only after the add succeeded, so a failure to bring up loopback below still deletes the
  // namespace.
  std::unique_ptr<NetNs> ns(new NetNs(name));  // from here the destructor cleans up
  if (auto r = ns->ip({"link", "set", "lo", "up"}); !r) return std::unexpected(std::move(r.error()));
  return ns;
}

NetNs::~NetNs() {
  // Deleting the namespace removes every device inside it, veth peers too.
  (void)host_ip({"netns", "del", name_});
  std::error_code ec;
  std::filesystem::remove_all("/etc/netns/" + name_, ec);
}

platform::ProcessRunner NetNs::runner(std::chrono::milliseconds limit) const {
  return platform::ProcessRunner(platform::ProcessRunnerOptions{limit, exec_prefix(), 1 << 20});
}

Result<std::string> NetNs::ip(std::vector<std::string> args) const {
  // The option must precede the subcommand: {"link", "show"} becomes "ip -n <name> link show".
  args.insert(args.begin(), {"-n", name_});
  return host_ip(std::move(args));
}

Result<std::string> NetNs::exec(std::string tool, std::vector<std::string> args) const {
  auto r = runner();
  return platform::run_command_blocking(r, std::move(tool), std::move(args));
}

Result<void> NetNs::add_veth(const std::string& local, const std::string& peer, const NetNs* other) const {
  // Without another namespace both ends land in this one.
  const NetNs& there = other ? *other : *this;
  // The peer is created directly in its namespace, so each end is then brought up through its own
  // NetNs. A failure there leaves the pair in place until a namespace holding one end is deleted.
  auto r = ip({"link", "add", local, "type", "veth", "peer", "name", peer, "netns", there.name()});
  if (!r) return std::unexpected(std::move(r.error()));
  if (auto up = ip({"link", "set", local, "up"}); !up) return std::unexpected(std::move(up.error()));
  if (auto up = there.ip({"link", "set", peer, "up"}); !up) return std::unexpected(std::move(up.error()));
  return {};
}

}  // namespace qel::test
