#pragma once
// What the session uses of its neighbours: opening a tunnel (transport
// selection), the host side of a run (routes, name servers, kill switch)
// and re-admission by the control plane. Each is an interface here so that
// the real ones slot in and tests record what was asked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/clock.hpp"
#include "qel-core/error.hpp"
#include "qel-client/manager/endpoint_session_cache.hpp"
#include "qel-core/ip.hpp"
#include "qel-transport/connector.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::client {

struct SessionRecord;

// Opens the tunnels of a run and remembers per endpoint whether UDP failed.
class TunnelOpener {
 public:
  virtual ~TunnelOpener() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<transport::Tunnel>>> connect(
      SocketAddr endpoint, const transport::Connector& connector, std::string server_name) = 0;
  // After a QUIC path failed (true) or a TLS path ended the same way (false).
  virtual void remember_udp_outcome(const SocketAddr& endpoint, bool udp_failed) = 0;
};

// The one transport selector (transport::connect_any): QUIC, TLS, or in auto
// mode both raced with a head start, TLS first for 600 s per endpoint after
// UDP failed there. `clock` times the memory of failed UDP.
std::shared_ptr<TunnelOpener> direct_opener(core::Clock& clock = core::system_clock());

// The host side of a run. Every operation logs its own failures and never
// fails its caller.
class HostIntegration {
 public:
  virtual ~HostIntegration() = default;
  // Installs the route set (less the excluded prefixes, plus the extra
  // ones) on the tunnel adapter; keeps the installed list in the record.
  virtual boost::asio::awaitable<void> apply_route_batch(std::vector<IpNetwork> routes, SessionRecord& session) = 0;
  // Gives the tunnel's name servers back to the system, waiting for the
  // name-server task first.
  virtual boost::asio::awaitable<void> dns_fallback(SessionRecord& session) = 0;
  // Whether the kill switch has its filters engaged.
  virtual bool filters_engaged() const = 0;
  // Sets the tunnel's name servers with a catch-all rule, or leaves the
  // host as it is; true when something must be given back later.
  virtual boost::asio::awaitable<bool> apply_tunnel_dns(std::vector<IpAddr> servers) {
    (void)servers;
    co_return false;
  }
};

// What a re-admission hands back: the node's new view of this device.
struct Readmission {
  std::vector<IpNetwork> addresses;
  std::vector<IpNetwork> routes;
  std::uint64_t features = 0;
};

// Starts one independent re-admission per call; copies share the context.
using ReadmitFn = std::function<boost::asio::awaitable<Result<Readmission>>()>;

// Wraps a re-admission context: the context is moved into one shared
// allocation and every call hands a reference to `readmit`.
template <class Context, class Readmit>
ReadmitFn make_readmit_fn(Context context, Readmit readmit) {
  auto shared = std::make_shared<Context>(std::move(context));
  return [shared, readmit = std::move(readmit)]() { return readmit(shared); };
}

// The node admitted this device again with another configuration; the flow
// that started the run builds the tunnel anew.
struct Reassigned {};
inline constexpr std::string_view kReassignedText = "the server admitted this device again with another configuration";
inline Error reassigned_error() { return Error::typed(Reassigned{}, std::string(kReassignedText)); }

}  // namespace qel::client
