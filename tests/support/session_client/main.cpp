// qel-test-session: the client side of an end-to-end run, the demo and the
// tunnel benchmark. It makes a TUN device with the tunnel's addresses, holds
// a session with a node over one transport, installs the routes the session
// asks for on the device, prints each change of the run's phase and stops
// cleanly on SIGINT or SIGTERM (the device goes, and its routes with it).

#include "qel-platform/coro_warnings.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "qel-client/manager/path_drivers.hpp"
#include "qel-client/manager/pushed_config.hpp"
#include "qel-client/manager/run_session.hpp"
#include "qel-client/manager/session.hpp"
#include "qel-client/status.hpp"
#include "qel-core/base64.hpp"
#include "qel-platform/linux/process_runner.hpp"
#include "qel-platform/linux/route_batch.hpp"
#include "qel-platform/linux/tun_device.hpp"
#include "qel-transport/tunnel.hpp"

namespace {

namespace asio = boost::asio;
using namespace qel;
using namespace qel::client;

// Exit code 2 stands for a bad command line; main uses 1 when setup or the session fails.
int usage_error(const std::string& text) {
  fmt::print(stderr, "qel-test-session: {}\n", text);
  return 2;
}

// Routes go onto the session's TUN device with ip; nothing else on the host
// changes (no name servers, no kill switch).
class TunRoutes final : public HostIntegration {
 public:
  explicit TunRoutes(std::string device) : device_(std::move(device)) {}

  // Works out the wanted routes, adds them with ip and records those that succeeded. Prefixes are
  // compared for equality only, so excluding a narrower network does not cut it out of a wider
  // one. With routes {A, B}, excluded {B} and extra {A, C}, the batch is {A, C}; extra prefixes
  // are not checked against the excluded ones.
  asio::awaitable<void> apply_route_batch(std::vector<IpNetwork> routes, SessionRecord& session) override {
    std::vector<IpNetwork> excluded, extra;
    {
      // The lists are copied in a scope of their own so that the mutex is not held across the
      // co_await below.
      std::lock_guard lock(session.mu);
      excluded = session.excluded_prefixes;
      extra = session.extra_prefixes;
    }
    std::vector<IpNetwork> wanted;
    for (const auto& r : routes)
      if (std::find(excluded.begin(), excluded.end(), r) == excluded.end()) wanted.push_back(r);
    for (const auto& r : extra)
      if (std::find(wanted.begin(), wanted.end(), r) == wanted.end()) wanted.push_back(r);
    auto outcome = co_await platform::run_route_batch(runner_, wanted, device_, "add");
    // A route that fails is reported and left out, but does not stop the others; installed_routes
    // then names only what was really added.
    std::vector<IpNetwork> installed;
    for (const auto& o : outcome) {
      if (o.error) fmt::print(stderr, "qel-test-session: installing route {} failed: {}\n", o.network, *o.error);
      else installed.push_back(o.network);
    }
    std::lock_guard lock(session.mu);
    session.installed_routes = std::move(installed);
  }
  asio::awaitable<void> dns_fallback(SessionRecord& session) override {
    std::lock_guard lock(session.mu);
    // Just marks the step as started; no name server is touched. The co_return is what makes this
    // function a coroutine.
    session.dns_started = true;
    co_return;
  }
  bool filters_engaged() const override { return false; }

 private:
  std::string device_;
  platform::ProcessRunner runner_;
};

// The real packet tasks and main loop; the name servers as pushed (the host
// keeps its own: TunRoutes changes none).
PathDrivers session_drivers(const asio::any_io_executor& ex) {
  PathDrivers d = standard_path_drivers();
  // The executor is captured by value because the driver outlives this call and its reference
  // parameter.
  d.apply_name_servers = [ex](SessionRecord& s) { apply_name_servers(s, ex); };
  return d;
}

// "connecting", "connected quic", "reconnecting: health probes unanswered".
std::string describe(const Phase& p) {
  if (std::holds_alternative<phase::Idle>(p)) return "idle";
  if (std::holds_alternative<phase::Enrolling>(p)) return "enrolling";
  if (std::holds_alternative<phase::Connecting>(p)) return "connecting";
  if (auto* c = std::get_if<phase::Connected>(&p))
    return fmt::format("connected {}", transport::transport_kind_name(static_cast<std::uint8_t>(c->transport)));
  // Reconnecting is the one alternative left here. A new phase needs its own branch above, since
  // std::get throws on any other alternative.
  return fmt::format("reconnecting: {}", std::get<phase::Reconnecting>(p).text);
}

asio::awaitable<void> print_phases(core::WatchReceiver<StatusSnapshot> status) {
  std::string last;
  // The current phase is printed before the first wait. A change to another part of the snapshot
  // also wakes the loop, so equal texts are dropped. The flush matters when standard output is a
  // pipe, which would otherwise hold the lines back from a script that waits for them.
  do {
    const std::string now = describe(status.get().phase);
    if (now != last) {
      fmt::print("phase: {}\n", now);
      std::fflush(stdout);
      last = now;
    }
  } while (co_await status.changed());
}

// Values as typed, with the defaults that the help text shows. Node, pin and networks stay text
// until main parses them, so a bad one can be quoted in its error.
struct Flags {
  std::string node;
  std::string pin;
  std::string transport = "quic";
  std::string tun = "qel0";
  std::vector<std::string> addresses;
  std::vector<std::string> allowed;
  std::string padding = "on";
  std::uint32_t connections = 1;
  std::string server_name = "qel-test-node";
  std::uint32_t mtu = 1280;
  bool offloads = true;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Test session: a TUN device and a session with one node over one transport"};
  Flags f;
  app.add_option("--node", f.node, "the node's address and port, ADDR:PORT")->required();
  app.add_option("--pin", f.pin, "Base64 SHA-256 of the node's leaf SubjectPublicKeyInfo")->required();
  app.add_option("--transport", f.transport,
                 "quic, or TLS over TCP: tls-h2 and tls-h1 both offer h2 and http/1.1, the node picks")
      ->check(CLI::IsMember({"quic", "tls-h2", "tls-h1"}))
      ->capture_default_str();
  app.add_option("--tun", f.tun, "name of the TUN device to make")->capture_default_str();
  app.add_option("--address", f.addresses, "the tunnel's own address, as CIDR (repeatable)")->required();
  app.add_option("--allowed", f.allowed, "network the node may route into the tunnel, as CIDR (repeatable)");
  app.add_option("--padding", f.padding, "data-frame padding")
      ->check(CLI::IsMember({"on", "off"}))
      ->capture_default_str();
  app.add_option("--connections", f.connections, "connections to the node (2 or more asks for bonding)")
      ->check(CLI::Range(1, 4))
      ->capture_default_str();
  app.add_option("--server-name", f.server_name, "TLS server name")->capture_default_str();
  app.add_option("--mtu", f.mtu, "MTU of the TUN device (1280 at least with an IPv6 address)")
      ->check(CLI::Range(576, 65535))
      ->capture_default_str();
  // The leading "!" makes CLI11 store false when the flag is given, so offloads stay on without
  // it.
  app.add_flag("!--no-tun-offloads", f.offloads, "one packet per TUN read and write (no segmentation offloads)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error and gives 0 for --help. Every other code becomes 2,
    // the same as usage_error.
    return app.exit(e) == 0 ? 0 : 2;
  }

  auto endpoint = SocketAddr::parse(f.node);
  if (!endpoint) return usage_error(fmt::format("--node: invalid value {:?} (want ADDR:PORT)", f.node));
  auto pin = base64_decode(f.pin);
  // The length is settled here because the copy into pinned.key further down does not check it.
  if (!pin || pin->size() != 32)
    return usage_error(fmt::format("--pin: invalid value {:?} (want the Base64 of 32 bytes)", f.pin));
  std::vector<IpNetwork> addresses, allowed;
  for (const auto& text : f.addresses) {
    auto n = IpNetwork::parse(text);
    if (!n) return usage_error(fmt::format("--address: invalid value {:?}", text));
    // Kept as parsed, since the device needs its own host address; the allowed networks below go
    // through network() instead.
    addresses.push_back(*n);
    // The option's range starts at 576, which is enough for IPv4 alone. With --mtu 1000 an IPv4
    // address passes, and the first IPv6 address ends the run with code 2.
    if (!n->addr().is_v4() && f.mtu < 1280)
      return usage_error(fmt::format("--mtu: invalid value {} (IPv6 needs 1280 at least)", f.mtu));
  }
  for (const auto& text : f.allowed) {
    auto n = IpNetwork::parse(text);
    if (!n) return usage_error(fmt::format("--allowed: invalid value {:?}", text));
    allowed.push_back(n->network());
  }

  // Signals are taken by a thread of their own through sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before any thread is started: threads inherit the mask, and one with these signals
  // unblocked could be ended by them before sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto identity = core::Identity::generate();
  if (!identity) {
    fmt::print(stderr, "qel-test-session: device identity: {}\n", identity.error());
    return 1;
  }

  // One thread, the one in io.run(), runs the session, the phase printer and the completion
  // handler, so exit_code needs no lock.
  asio::io_context io{1};
  std::vector<platform::AdapterAddress> tun_addresses(addresses.begin(), addresses.end());
  platform::TunOptions tun_options;
  tun_options.offloads = f.offloads;
  // The option check capped the MTU at 65535, so the cast to 16 bits loses nothing.
  auto device = platform::create_tun(io.get_executor(), f.tun, tun_addresses,
                                     static_cast<std::uint16_t>(f.mtu), tun_options);
  if (!device) {
    fmt::print(stderr, "qel-test-session: TUN device {}: {}\n", f.tun, device.error());
    return 1;
  }

  auto session = std::make_shared<SessionRecord>(std::move(*identity));
  session->server_name = f.server_name;
  transport::trust::Pinned pinned;
  std::copy(pin->begin(), pin->end(), pinned.key.begin());
  session->trust = pinned;
  // Both TLS choices give the same mode here; which HTTP version is used is settled with the node.
  session->transport_mode = f.transport == "quic" ? transport::TransportMode::Udp : transport::TransportMode::Tcp;
  // Built from the session's own fields, so trust and transport_mode must be set before this line.
  auto connector = transport::Connector::make(session->trust, session->transport_options, session->transport_mode);
  if (!connector) {
    fmt::print(stderr, "qel-test-session: {}\n", connector.error());
    return 1;
  }
  session->connector = std::make_shared<const transport::Connector>(std::move(*connector));
  session->endpoint = *endpoint;
  session->set_addresses(addresses);
  session->set_allowed_networks(allowed);
  // The networks the node may route are also the session's route plan; without --allowed both are
  // empty.
  session->route_plan = allowed;
  session->connections = f.connections;
  session->padding_enabled = f.padding == "on";
  session->adapter = *device;
  session->opener = direct_opener();
  // Uses the name the device reports, so routes go to the interface that was really made.
  session->host = std::make_shared<TunRoutes>((*device)->interface_alias());
  session->drivers = session_drivers(io.get_executor());

  core::CancelToken stop;
  int exit_code = 0;
  // Subscribed before the session is spawned. Neither coroutine runs until io.run() below, so the
  // printer misses no early phase.
  asio::co_spawn(io, print_phases(session->status.subscribe()), asio::detached);
  // The handler tells apart an exception, an error result and a clean stop; the first two set exit
  // code 1. It must call io.stop(), because the phase printer may still be waiting and would keep
  // io.run() from returning. The locals it captures by reference outlive that run.
  asio::co_spawn(io, run_session(session, stop), [&](std::exception_ptr e, Result<void> r) {
    if (e) {
      fmt::print(stderr, "qel-test-session: the session failed unexpectedly\n");
      exit_code = 1;
    } else if (!r) {
      fmt::print(stderr, "qel-test-session: {}\n", r.error());
      exit_code = 1;
    }
    fmt::print("session stopped\n");
    std::fflush(stdout);
    io.stop();
  });

  std::atomic<bool> signalled{false};
  // sigwait takes the blocked signal as a plain return value, so no handler is needed. The cancel
  // is posted to the io thread instead of being called here, which keeps the token's use on the
  // thread that runs the session.
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    signalled = true;
    asio::post(io, [&] { stop.cancel(); });
  });
  io.run();
  (*device)->close();
  // A session that ended on its own leaves the waiter parked: wake it.
  if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
  // The thread holds references to locals of main, so it must end before they do. The SIGTERM sent
  // to wake it is blocked there and only makes sigwait return; the cancel it then posts does not
  // run, as the context has stopped.
  waiter.join();
  return exit_code;
}
