/*
 * Points the host's name resolution at the tunnel's servers and takes that back when names fail to
 * resolve there. The bool from apply_tunnel_dns reaches dns_fallback through the join handle in
 * SessionNameServers, and the restore runs only when it is true. Both steps name the link by the
 * interface name, or by an empty text when there is none.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-client/system/dns.hpp"

#include "qel-observe/log.hpp"
#include "qel-client/manager/log_target.hpp"

namespace qel::client {

namespace asio = boost::asio;

namespace {


std::string server_list(const std::vector<IpAddr>& servers) {
  std::string out = "[";
  for (const auto& s : servers) {
    if (out.size() > 1) out += ", ";
    out += s.to_string();
  }
  return out + "]";
}

}  // namespace

asio::awaitable<bool> apply_tunnel_dns(NameServerHost host, std::vector<IpAddr> servers,
                                       std::shared_ptr<const std::string> interface_name) {
  std::string link = interface_name ? *interface_name : std::string();
  auto applying = platform::apply_name_servers(*host.runner, host.settings, link, servers);
  auto applied = co_await std::move(applying);
  if (!applied) {
    observe::log_warn(kManagerTarget, {observe::Field{"error", applied.error().display()}},
                      "name servers not changed: names are still resolved by the local network");
    co_return false;
  }
  observe::log_info(kManagerTarget, {observe::Field{"servers", server_list(servers)}}, "names are resolved through the tunnel");
  co_return true;
}

asio::awaitable<void> dns_fallback(NameServerHost host, SessionNameServers& session) {
  // Set before the first wait, so that no new apply task starts while this one is joined or after
  // the restore.
  session.settled = true;
  if (!session.task) co_return;
  auto task = std::move(*session.task);
  // Cleared before the wait, so a second call finds no task and does not restore again.
  session.task.reset();
  auto joining = task.join();
  auto changed = co_await std::move(joining);
  // A task that ended without a value is treated like one that changed nothing.
  if (!changed || !*changed) co_return;
  std::string link = session.interface_name ? *session.interface_name : std::string();
  auto restoring = platform::restore_name_servers(*host.runner, host.settings, link);
  auto restored = co_await std::move(restoring);
  if (!restored) {
    observe::log_warn(kManagerTarget, {observe::Field{"error", restored.error().display()}}, "giving the name servers back failed");
    co_return;
  }
  observe::log_warn(kManagerTarget, "names did not resolve through the tunnel; the system's own name servers are back");
}

}  // namespace qel::client
