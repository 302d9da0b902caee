#pragma once
// Node and control-plane host names to socket addresses. When the system
// resolver fails (as it does while the kill switch holds the network), the
// addresses remembered for the name in the kill switch's stored state are
// used; fresh answers can be remembered there for later runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-client/system/lookup_threads.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/worker_pool.hpp"
#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"

namespace qel::client {

// A host text (DNS name, IPv4 address, IPv6 address without brackets) and
// a port, as a node or a connection link gives them.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port", or "[host]:port" when the host holds a colon.
std::string resolution_text(const Endpoint& endpoint);

// The system resolver. Blocking; runs on a worker thread.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses in the resolver's order, each with the port; an empty
  // list is an answer, not a failure.
  virtual Result<std::vector<SocketAddr>> resolve(const std::string& host, std::uint16_t port) = 0;
};

// getaddrinfo(3).
class SystemResolver final : public Resolver {
 public:
  Result<std::vector<SocketAddr>> resolve(const std::string& host, std::uint16_t port) override;
};

// The addresses kept per host name in the kill switch's stored state.
// Blocking; runs on a worker thread.
class NameMemory {
 public:
  virtual ~NameMemory() = default;
  virtual Result<std::vector<IpAddr>> kept_addresses(const std::string& host) = 0;
  // Replaces the list kept for the name.
  virtual Result<void> keep_name_addresses(const std::string& host, std::vector<IpAddr> addresses) = 0;
};

inline constexpr std::chrono::seconds kRememberedLookupLimit{5};

struct ResolveContext {
  // The remembered addresses are read and written here.
  std::shared_ptr<core::WorkerPool> pool;
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<NameMemory> memory;  // may be null: nothing remembered
  core::Clock* clock = &core::system_clock();
  // The lookups themselves, never on the pool: one that never ends must not
  // hold up the kill-switch steps that share it.
  std::shared_ptr<LookupThreads> lookups = LookupThreads::process();
};

// One socket address for a connection run. The resolver's own time-outs
// apply; when it fails or answers nothing, a remembered address is used.
// keep: remember the first resolved address for the host name.
boost::asio::awaitable<Result<SocketAddr>> resolve_endpoint(ResolveContext ctx, Endpoint endpoint,
                                                            bool keep);

// Every address of the host, with a 5-second limit on the lookup and the
// remembered addresses as fallback; possibly empty, never an error. A
// literal address is returned as it is.
boost::asio::awaitable<std::vector<SocketAddr>> resolve_remembered(ResolveContext ctx, std::string host,
                                                                   std::uint16_t port, bool keep);

}  // namespace qel::client
