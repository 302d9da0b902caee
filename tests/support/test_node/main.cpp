// qel-test-node: the test node as a program, for end-to-end runs, the demo
// and benchmarks. Serves until SIGINT or SIGTERM; SIGUSR1 drops every
// client connection (a path loss for the client to recover from).
//
// With --tun it forwards instead of echoing: the client's packets go to the
// node's own TUN device, and what the device gives goes back to the client.

#include "qel-platform/coro_warnings.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qel-platform/linux/process_runner.hpp"
#include "qel-platform/linux/ready_wait.hpp"
#include "qel-platform/linux/tun_offloads.hpp"
#include "qel-platform/adapter_settings.hpp"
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

// One line per control message from a client, so that end-to-end tests
// see what reached the node; the probes and their padding, which keep
// coming while a run lasts, are left out.
void print_received(const qel::core::ControlMessage& message) {
  using namespace qel::core;
  if (std::holds_alternative<PING>(message) || std::holds_alternative<PONG>(message) ||
      std::holds_alternative<PADDING>(message))
    return;
  std::string detail;
  if (const auto* prefs = std::get_if<PREFS>(&message)) detail = fmt::format(" {}", prefs->value);
  if (const auto* hello = std::get_if<HELLO>(&message)) detail = fmt::format(" features {}", hello->features);
  fmt::print("received {}{}\n", control_kind_name(message), detail);
  std::fflush(stdout);
}

// The node's own TUN device and the forwarding through it. Packets from the
// faces are written to the device straight from the face's thread (a full
// device drops, as a link would). The device is read, until it has nothing
// more, on the thread of the face that carries the client, so that what it
// gives reaches the face without a hand-off.
class TunForwarding {
 public:
  ~TunForwarding() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }

  qel::Result<void> open(const std::string& name, const std::vector<qel::platform::AdapterAddress>& addresses,
                         std::uint16_t mtu, bool offloads) {
    if (name.size() >= IFNAMSIZ) return qel::fail(fmt::format("invalid device name {}", name));
    fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return qel::fail(fmt::format("/dev/net/tun: {}", std::strerror(errno)));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) return qel::fail(fmt::format("TUNSETIFF: {}", std::strerror(errno)));
    const std::string dev(ifr.ifr_name, ::strnlen(ifr.ifr_name, sizeof(ifr.ifr_name)));
    vnet_ = offloads;
    if (offloads) {
      offloads_ = qel::platform::enable_tun_offloads(fd_);
      fmt::print("tun offloads: {}\n", offloads_.describe());
    }
    std::vector<std::vector<std::string>> steps;
    steps.push_back({"link", "set", "dev", dev, "mtu", std::to_string(mtu)});
    for (const auto& a : addresses) {
      if (a.addr.is_v4()) steps.push_back({"addr", "add", a.to_string(), "dev", dev});
      else steps.push_back({"-6", "addr", "add", a.to_string(), "dev", dev, "nodad"});
    }
    steps.push_back({"link", "set", "dev", dev, "up"});
    qel::platform::ProcessRunner runner;
    for (auto& args : steps) {
      auto done = qel::platform::run_command_blocking(runner, "ip", std::move(args));
      if (!done) return std::unexpected(std::move(done.error()));
    }
    return {};
  }

  Forwarder& forwarder() { return forwarder_; }

  // Reads on the TLS face's thread, or the QUIC face's while it carries the
  // client.
  qel::Result<void> start(const asio::any_io_executor& tls, std::optional<asio::any_io_executor> quic) {
    tls_ = std::make_unique<Waiter>(tls);
    if (quic) quic_ = std::make_unique<Waiter>(*quic);
    if (auto opened = open_waiter(*tls_); !opened) return opened;
    asio::post(tls_->ex, [this] { wait_readable(*tls_); });
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
    return {};
  }

  // Runs `tick` once a second on the forwarding thread.
  void every_second(std::function<void()> tick) { asio::co_spawn(io_, ticker(std::move(tick)), asio::detached); }

  // The device stays open for the faces until the forwarding goes; the
  // waits end on their own threads, which must still run.
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    stopped_ = true;
    // Closed first, so that no thread hands the reading on; then gone.
    on_each_waiter([](std::unique_ptr<Waiter>& w) {
      boost::system::error_code ignored;
      w->descriptor.close(ignored);
    });
    on_each_waiter([](std::unique_ptr<Waiter>& w) { w.reset(); });
  }

 private:
  static constexpr std::size_t kBatch = 64;

  struct Waiter {
    explicit Waiter(const asio::any_io_executor& e) : ex(e), descriptor(e) {}
    asio::any_io_executor ex;
    // A socket object only to wait on; it reads nothing.
    asio::generic::datagram_protocol::socket descriptor;
  };

  template <class F>
  void on_each_waiter(F f) {
    for (auto* w : {&tls_, &quic_}) {
      if (!*w) continue;
      std::promise<void> done;
      const auto ex = (*w)->ex;
      asio::post(ex, [w, &f, &done] {
        f(*w);
        done.set_value();
      });
      done.get_future().wait();
    }
  }

  // The reading thread waits on a duplicate of the device's descriptor of
  // its own. Only that thread's is open: an open one stays registered with
  // its thread's reactor, so every packet the device queued would wake both
  // threads.
  qel::Result<void> open_waiter(Waiter& w) {
    if (w.descriptor.is_open()) return {};
    const int fd = ::dup(fd_);
    if (fd < 0) return qel::fail(fmt::format("dup: {}", std::strerror(errno)));
    boost::system::error_code ec;
    w.descriptor.assign(asio::generic::datagram_protocol(AF_UNSPEC, 0), fd, ec);
    if (ec) {
      ::close(fd);
      return qel::fail(fmt::format("waiting on the device: {}", ec.message()));
    }
    return {};
  }

  // On w's thread.
  // at_once: packets may be left from a bounded read; the wait reports only
  // edges to come.
  void wait_readable(Waiter& w, bool at_once = false) {
    if (stopped_) return;
    auto on_ready = [this, &w](boost::system::error_code ec) {
      if (ec || stopped_) return;
      const bool more = read_all();
      Waiter& next = quic_ && forwarder_.current_face() == Forwarder::Face::Quic ? *quic_ : *tls_;
      if (&next == &w) return wait_readable(w, more);
      // Moving to the other face's thread: its new descriptor has seen no
      // edge for what is queued, so it reads once before it waits.
      boost::system::error_code ignored;
      w.descriptor.close(ignored);
      asio::post(next.ex, [this, &next] {
        if (stopped_) return;
        if (auto opened = open_waiter(next); !opened) {
          fmt::print(stderr, "qel-test-node: {}\n", opened.error());
          return;
        }
        wait_readable(next, true);
      });
    };
    if (at_once) asio::post(w.ex, [on_ready] { on_ready({}); });
    else qel::platform::async_wait_ready(w.descriptor, asio::socket_base::wait_read, std::move(on_ready));
  }

  // Bounded, so that the face's own work goes on under a flood; the wait
  // fires again at once while packets are left.
  // True when the bound stopped it with packets possibly left.
  bool read_all() {
    // The reading thread and the QUIC face's, right after a receive, may
    // both read while the faces change hands.
    std::lock_guard lock(read_mu_);
    std::vector<qel::Bytes> batch;
    for (std::size_t total = 0; total < 4 * kBatch; ++total) {
      const auto n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n > 0) add_frames(batch, qel::ByteView(buffer_.data(), std::size_t(n)));
      if (n <= 0 || batch.size() >= kBatch) {
        if (!batch.empty()) forwarder_.frames_to_client(std::move(batch));
        batch.clear();
        if (n <= 0) return false;  // would block, or the device is gone
      }
    }
    return true;
  }

  // A read with offloads may hold a large segment: one frame per packet.
  void add_frames(std::vector<qel::Bytes>& batch, qel::ByteView read) {
    if (!vnet_) {
      batch.push_back(qel::testnode::plain_data_frame(read));
      return;
    }
    auto plan = qel::platform::plan_segments(read);
    if (!plan) return;
    for (std::size_t i = 0; i < plan->count; ++i) {
      const auto len = qel::platform::write_segment(*plan, i, segment_);
      batch.push_back(qel::testnode::plain_data_frame(qel::ByteView(segment_.data(), len)));
    }
  }

  // On a face's thread. A full device queue drops, as a link would.
  void to_tun(qel::Bytes packet) {
    if (!vnet_) {
      [[maybe_unused]] const auto n = ::write(fd_, packet.data(), packet.size());
      return;
    }
    std::lock_guard lock(pending_mu_);
    pending_.push_back(std::move(packet));
    if (pending_.size() >= kPendingLimit) flush_locked();
  }

  // The TLS face hands over one datagram at a time: what one of its reads
  // gave goes out once that read is handled.
  void after_tls_datagram() {
    if (!tls_) return flush_tun();
    if (flush_posted_.exchange(true)) return;  // the posted flush takes it
    asio::post(tls_->ex, [this] {
      flush_posted_ = false;
      flush_tun();
    });
  }

  // On the QUIC face's thread, after what one receive gave went to the
  // device. What the device answers at once (a ping's reply, an echo) is read
  // straight away, so that it leaves in the packet that acknowledges the
  // receive instead of behind an acknowledgement of its own.
  void after_quic_batch() {
    flush_tun();
    if (quic_ && forwarder_.current_face() == Forwarder::Face::Quic) read_all();
  }

  void flush_tun() {
    std::lock_guard lock(pending_mu_);
    flush_locked();
  }

  // Joins in-order TCP segments of one flow into one write.
  void flush_locked() {
    if (pending_.empty()) return;
    views_.assign(pending_.begin(), pending_.end());
    qel::platform::write_vnet_batch(fd_, views_, offloads_.families(), plan_);
    pending_.clear();
  }

  asio::awaitable<void> ticker(std::function<void()> tick) {
    asio::steady_timer timer(io_);
    for (;;) {
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(asio::use_awaitable);
      tick();
    }
  }

  int fd_ = -1;
  asio::io_context io_{1};  // the ticker's
  std::unique_ptr<Waiter> tls_, quic_;
  std::atomic<bool> stopped_{false};
  static constexpr std::size_t kPendingLimit = 256;
  bool vnet_ = false;
  qel::platform::TunOffloads offloads_;
  std::array<std::uint8_t, qel::platform::kVnetHeaderSize + 65536> buffer_{};
  std::array<std::uint8_t, 65536> segment_{};
  std::mutex read_mu_;
  std::mutex pending_mu_;
  std::atomic<bool> flush_posted_{false};
  std::vector<qel::Bytes> pending_;
  std::vector<qel::ByteView> views_;
  qel::platform::CoalescePlan plan_;
  Forwarder forwarder_{[this](qel::Bytes packet) { to_tun(std::move(packet)); }, [this] { after_tls_datagram(); },
                       [this] { after_quic_batch(); }};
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
  std::string route_op = "replace";
  std::uint16_t mtu = 0;
  std::string tun_name;
  std::vector<std::string> tun_addresses;
  std::uint16_t tun_mtu = 1280;
  bool tun_offloads = true;
  std::uint16_t quic_port = 0;
  std::uint32_t report_loss = 0;
  std::string features;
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
  app.add_option("--route-op", route_op, "operation of that ROUTE")
      ->check(CLI::IsMember({"replace", "add", "remove"}))
      ->capture_default_str();
  app.add_option("--dns", name_servers, "name server pushed in DNS after authentication (repeatable)");
  app.add_option("--mtu", mtu, "MTU pushed after authentication");
  app.add_option("--enroll-address", addresses, "interface address answered in ENROLL_OK (repeatable)");
  app.add_option("--tun", tun_name, "forward to this TUN device, made by the node, instead of echoing");
  app.add_option("--tun-address", tun_addresses, "address of the node's TUN device, as CIDR (repeatable)");
  app.add_option("--tun-mtu", tun_mtu, "MTU of the node's TUN device")->capture_default_str();
  app.add_flag("!--no-tun-offloads", tun_offloads, "one packet per TUN read and write (no segmentation offloads)");
  app.add_option("--quic-port", quic_port, "also serve QUIC on this UDP port; 0: no QUIC")->capture_default_str();
  app.add_option("--report-loss", report_loss,
                 "drop this share (permille) of the client's QUIC packets, so that its loss counters turn FEC on, "
                 "and push PATH_REPORT with the node's counters each second")
      ->check(CLI::Range(0, 1000));
  app.add_option("--features", features,
                 "feature set of the node's HELLO (decimal, or hexadecimal with 0x); default: the base set with fast "
                 "authentication");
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
  if (!features.empty()) {
    // stoull would take a sign or blanks in front.
    if (features.front() < '0' || features.front() > '9') return usage_error("--features", features);
    try {
      std::size_t used = 0;
      script.session.features = std::stoull(features, &used, 0);
      if (used != features.size() || script.session.features >= (std::uint64_t{1} << 62))
        return usage_error("--features", features);
    } catch (const std::exception&) {
      return usage_error("--features", features);
    }
  }
  qel::core::ROUTE route{static_cast<std::uint8_t>(route_op == "add" ? 1 : route_op == "remove" ? 2 : 0), {}};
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
    if (auto opened = forwarding->open(tun_name, tun_networks, tun_mtu, tun_offloads); !opened) {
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

  config.on_control = [](ConnectionHandle, const qel::core::ControlMessage& message) { print_received(message); };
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
    options.on_control = print_received;
    if (forwarding) {
      options.on_datagram = forwarding->forwarder().quic_datagram_hook();
      options.on_receive_batch = forwarding->forwarder().quic_receive_batch_hook();
    }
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
    auto started =
        forwarding->start((*node)->executor(), quic ? std::optional(quic->executor()) : std::nullopt);
    if (!started) {
      fmt::print(stderr, "qel-test-node: TUN device {}: {}\n", tun_name, started.error());
      forwarding->stop();
      return 1;
    }
  }
  if (!cert_dir.empty()) {
    if (auto written = (*node)->certificates().write_to(cert_dir); !written) {
      fmt::print(stderr, "qel-test-node: {}\n", written.error());
      if (forwarding) forwarding->stop();  // while the faces' threads run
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
