// qel-test-node: the test node as a program, for end-to-end runs, the demo
// and benchmarks. Serves until SIGINT or SIGTERM; SIGUSR1 drops every
// client connection (a path loss for the client to recover from).
//
// With --tun it forwards instead of echoing: the client's packets go to the
// node's own TUN device, and what the device gives goes back to the client.

#include "qel-platform/coro_warnings.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qel-platform/linux/process_runner.hpp"
#include "qel-platform/linux/tun_device.hpp"
#include "test_node/forwarding.hpp"
#include "test_node/quic_face.hpp"
#include "test_node/test_node.hpp"

namespace {
int usage_error(const char* flag, const std::string& value) {
  fmt::print(stderr, "qel-test-node: {}: invalid value {:?}\n", flag, value);
  return 2;
}

namespace asio = boost::asio;
using qel::testnode::Forwarder;

// The node's own TUN device and the forwarding through it, on a thread of
// its own.
class TunForwarding {
 public:
  qel::Result<void> open(const std::string& name, const std::vector<qel::platform::AdapterAddress>& addresses,
                         std::uint16_t mtu) {
    auto device = qel::platform::create_tun(io_.get_executor(), name, addresses, mtu);
    if (!device) return std::unexpected(std::move(device.error()));
    device_ = std::move(*device);
    // The device takes one IPv4 address (the last); the node may have more.
    std::optional<qel::platform::AdapterAddress> last_v4;
    for (const auto& a : addresses)
      if (a.addr.is_v4()) last_v4 = a;
    qel::platform::ProcessRunner runner;
    for (const auto& a : addresses) {
      if (!a.addr.is_v4() || a == *last_v4) continue;
      auto added =
          qel::platform::run_command_blocking(runner, "ip", {"addr", "add", a.to_string(), "dev", device_->name()});
      if (!added) return std::unexpected(std::move(added.error()));
    }
    return {};
  }

  Forwarder& forwarder() { return forwarder_; }

  void start() {
    asio::co_spawn(io_, read_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Runs `tick` once a second on the forwarding thread.
  void every_second(std::function<void()> tick) { asio::co_spawn(io_, ticker(std::move(tick)), asio::detached); }

  void stop() {
    if (device_) device_->close();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::awaitable<void> read_loop() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      auto n = co_await qel::platform::tun_recv(*device_, buffer);
      if (!n) co_return;
      forwarder_.to_client(qel::ByteView(buffer.data(), *n));
    }
  }

  // Packets from the faces' threads queue here; one writer drains them.
  void to_tun(qel::Bytes packet) {
    asio::post(io_, [this, p = std::move(packet)]() mutable {
      if (queue_.size() >= 4096) return;  // a full device queue drops, as a link would
      queue_.push_back(std::move(p));
      if (!writing_) {
        writing_ = true;
        asio::co_spawn(io_, write_loop(), asio::detached);
      }
    });
  }
  asio::awaitable<void> write_loop() {
    while (!queue_.empty()) {
      qel::Bytes packet = std::move(queue_.front());
      queue_.pop_front();
      auto sent = co_await qel::platform::tun_send(*device_, packet);
      if (!sent && device_->is_closed()) break;
    }
    writing_ = false;
  }
  asio::awaitable<void> ticker(std::function<void()> tick) {
    asio::steady_timer timer(io_);
    for (;;) {
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(asio::use_awaitable);
      tick();
    }
  }

  asio::io_context io_{1};
  std::shared_ptr<qel::platform::TunDevice> device_;
  Forwarder forwarder_{[this](qel::Bytes packet) { to_tun(std::move(packet)); }};
  std::deque<qel::Bytes> queue_;
  bool writing_ = false;
  std::thread thread_;
};
}  // namespace

int main(int argc, char** argv) {
  using namespace qel::testnode;
  CLI::App app{"TLS test node: HTTP/2 and HTTP/1.1 CONNECT, tunnel framing, session role, datagram echo"};
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<std::string> alpn{"h2", "http/1.1"};
  std::string tls_version = "1.3";
  std::string cert_dir;
  std::string echo = "swap";
  std::string fast_auth = "accept";
  std::vector<std::string> routes, name_servers, addresses;
  std::uint16_t mtu = 0;
  std::string tun_name;
  std::vector<std::string> tun_addresses;
  std::uint16_t tun_mtu = 1280;
  std::uint16_t quic_port = 0;
  std::uint32_t report_loss = 0;
  app.add_option("--address", address, "address to listen on")->capture_default_str();
  app.add_option("--port", port, "TCP port; 0 picks a free one")->capture_default_str();
  app.add_option("--alpn", alpn, "protocols the node selects from, in its order (h2, http/1.1; none for no ALPN)")
      ->capture_default_str();
  app.add_option("--tls-version", tls_version, "the only TLS version offered")
      ->check(CLI::IsMember({"1.2", "1.3"}))
      ->capture_default_str();
  app.add_option("--cert-dir", cert_dir, "folder to write ca.pem, leaf.pem and leaf.key into");
  app.add_option("--echo", echo, "datagram echo")->check(CLI::IsMember({"swap", "raw", "off"}))->capture_default_str();
  app.add_option("--fast-auth", fast_auth, "answer to a client offering fast authentication")
      ->check(CLI::IsMember({"accept", "refuse", "challenge"}))
      ->capture_default_str();
  app.add_option("--route", routes, "network pushed in ROUTE after authentication (repeatable)");
  app.add_option("--dns", name_servers, "name server pushed in DNS after authentication (repeatable)");
  app.add_option("--mtu", mtu, "MTU pushed after authentication");
  app.add_option("--enroll-address", addresses, "interface address answered in ENROLL_OK (repeatable)");
  app.add_option("--tun", tun_name, "forward to this TUN device, made by the node, instead of echoing");
  app.add_option("--tun-address", tun_addresses, "address of the node's TUN device, as CIDR (repeatable)");
  app.add_option("--tun-mtu", tun_mtu, "MTU of the node's TUN device")->capture_default_str();
  app.add_option("--quic-port", quic_port, "also serve QUIC on this UDP port; 0: no QUIC")->capture_default_str();
  app.add_option("--report-loss", report_loss,
                 "drop this share (permille) of the client's QUIC packets, so that its loss counters turn FEC on, "
                 "and push PATH_REPORT with the node's counters each second")
      ->check(CLI::Range(0, 1000));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  Config config;
  config.listen_address = address;
  config.port = port;
  config.tls.alpn.clear();
  for (const auto& p : alpn)
    if (p != "none") config.tls.alpn.push_back(p);
  config.tls.version = tls_version == "1.2" ? TlsVersion::Tls12 : TlsVersion::Tls13;
  ConnectionScript script;
  script.stream.echo = echo == "raw" ? EchoMode::Raw : echo == "off" ? EchoMode::Off : EchoMode::SwapAddresses;
  script.session.fast_auth = fast_auth == "refuse"      ? FastAuth::Refuse
                             : fast_auth == "challenge" ? FastAuth::Challenge
                                                        : FastAuth::Accept;
  qel::core::ROUTE route{0, {}};
  for (const auto& text : routes) {
    auto net = qel::IpNetwork::parse(text);
    if (!net) return usage_error("--route", text);
    route.routes.push_back(*net);
  }
  if (!route.routes.empty()) script.session.after_auth.push_back(route);
  qel::core::DNS dns;
  for (const auto& text : name_servers) {
    auto addr = qel::IpAddr::parse(text);
    if (!addr) return usage_error("--dns", text);
    dns.servers.push_back(*addr);
  }
  if (!dns.servers.empty()) script.session.after_auth.push_back(dns);
  if (mtu != 0) script.session.after_auth.push_back(qel::core::MTU{mtu});
  for (const auto& text : addresses) {
    auto net = qel::IpNetwork::parse(text);
    if (!net) return usage_error("--enroll-address", text);
    script.session.enroll_ok.addresses.push_back(*net);
  }
  script.session.enroll_ok.routes = route.routes;
  std::vector<qel::platform::AdapterAddress> tun_networks;
  for (const auto& text : tun_addresses) {
    auto net = qel::IpNetwork::parse(text);
    if (!net) return usage_error("--tun-address", text);
    tun_networks.emplace_back(*net);
  }
  if (!tun_networks.empty() && tun_name.empty()) {
    fmt::print(stderr, "qel-test-node: --tun-address needs --tun\n");
    return 2;
  }
  config.scripts = {script};
  // Little is kept per connection: a benchmark may run for long.
  config.limits = RecordLimits{.tunnel_bytes = 0, .datagrams = 0, .control = 256, .frames = 0};

  // Signals are taken by sigwait below; the node's thread must not get them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::optional<TunForwarding> forwarding;
  if (!tun_name.empty()) {
    forwarding.emplace();
    if (auto opened = forwarding->open(tun_name, tun_networks, tun_mtu); !opened) {
      fmt::print(stderr, "qel-test-node: TUN device {}: {}\n", tun_name, opened.error());
      return 1;
    }
    config.on_datagram = forwarding->forwarder().tls_datagram_hook();
  }
  // Each established session is announced with what carries it.
  std::atomic<Recorder*> recorder{nullptr};
  config.on_established = [&recorder, forward = forwarding ? forwarding->forwarder().tls_established_hook()
                                                           : EstablishedHook{}](ConnectionHandle connection) {
    if (forward) forward(connection);
    std::string alpn = "none";
    if (Recorder* known = recorder.load())
      if (auto r = known->connection(connection.index()); r && !r->alpn.empty()) alpn = r->alpn;
    fmt::print("established: tls {}\n", alpn);
    std::fflush(stdout);
  };

  auto node = TestNode::start(std::move(config));
  if (!node) {
    fmt::print(stderr, "qel-test-node: {}\n", node.error());
    return 1;
  }
  recorder.store(&(*node)->recorder());
  std::unique_ptr<QuicFace> quic;
  if (quic_port != 0) {
    QuicFaceOptions options;
    options.address = address;
    options.port = quic_port;
    options.session = script.session;
    options.drop_permille = report_loss;
    if (forwarding) options.on_datagram = forwarding->forwarder().quic_datagram_hook();
    options.on_established = [forward = forwarding ? forwarding->forwarder().quic_established_hook()
                                                   : std::function<void()>{}] {
      if (forward) forward();
      fmt::print("established: quic\n");
      std::fflush(stdout);
    };
    auto face = QuicFace::start(std::move(options), (*node)->certificates());
    if (!face) {
      fmt::print(stderr, "qel-test-node: {}\n", face.error());
      return 1;
    }
    quic = std::move(*face);
  }
  if (forwarding) {
    forwarding->forwarder().attach_quic(quic.get());
    forwarding->every_second([&forwarding, &quic, report_loss, parity_seen = false, rebuilt_seen = false]() mutable {
      Forwarder& f = forwarding->forwarder();
      const auto counts = f.counts();
      if (!parity_seen && counts.parity > 0) {
        parity_seen = true;
        fmt::print("fec: parity frames from the client\n");
        std::fflush(stdout);
      }
      if (!rebuilt_seen && counts.rebuilt > 0) {
        rebuilt_seen = true;
        fmt::print("fec: rebuilt lost packets from parity\n");
        std::fflush(stdout);
      }
      if (report_loss > 0 && quic && f.current_face() == Forwarder::Face::Quic) {
        const auto r = quic->record();
        quic->send_control({qel::core::PATH_REPORT{r.packets, r.dropped}});
      }
    });
    forwarding->start();
  }
  if (!cert_dir.empty()) {
    if (auto written = (*node)->certificates().write_to(cert_dir); !written) {
      fmt::print(stderr, "qel-test-node: {}\n", written.error());
      return 1;
    }
  }
  fmt::print("listening on {}:{}\n", (*node)->address(), (*node)->port());
  if (quic) fmt::print("quic on {}:{}\n", address, quic->port());
  if (forwarding) fmt::print("forwarding to {}\n", tun_name);
  fmt::print("pin {}\n", (*node)->certificates().leaf_pin_base64());
  if (!cert_dir.empty()) fmt::print("ca {}/ca.pem\n", cert_dir);
  std::fflush(stdout);

  for (;;) {
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal != SIGUSR1) break;
    const std::size_t count = (*node)->recorder().connection_count();
    for (std::size_t i = 0; i < count; ++i) (*node)->connection(i).abort();
    if (quic) quic->close_connection(0x100, "dropped by the node");
    fmt::print("dropped the client connections\n");
    std::fflush(stdout);
  }
  if (forwarding) {
    forwarding->stop();
    const auto c = forwarding->forwarder().counts();
    fmt::print("forwarded frames: plain {} padded {} fec {} parity {} rebuilt {} invalid {}\n", c.plain, c.padded,
               c.fec_data, c.parity, c.rebuilt, c.invalid);
  }
  quic.reset();
  (*node)->stop();
  return 0;
}
