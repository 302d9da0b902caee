#pragma once
// Fixtures of the manager tests: an event loop on its own thread, a test
// node, a session record that connects to it over TLS on loopback, an
// in-memory tunnel adapter, stand-in packet tasks and a scripted main loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ip_text.hpp"
#include "qel-client/manager/path_end.hpp"
#include "qel-client/manager/run_session.hpp"
#include "qel-client/manager/session.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/queue.hpp"
#include "qel-core/async/random.hpp"
#include "qel-core/frame.hpp"
#include "qel-transport/connector.hpp"
#include "test_node/test_node.hpp"

namespace qel::client::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls `pred` until it holds or ten seconds pass (a guard against hangs,
// not a timing assertion).
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One event loop on a thread of its own, for as long as the fixture lives.
class LoopThread {
 public:
  LoopThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  // Runs a task on the loop and waits for its value.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io_, std::move(task), [&p](std::exception_ptr e, T v) {
      if (e) p.set_exception(e);
      else p.set_value(std::move(v));
    });
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// One run_session on the loop thread, from construction until it returns;
// destruction stops it and waits (a guard, not a timing assertion).
class SessionRun {
 public:
  SessionRun(LoopThread& loop, std::shared_ptr<SessionRecord> session, core::CancelToken stop) : stop_(stop) {
    asio::co_spawn(loop.io(), run_session(std::move(session), std::move(stop)),
                   [this](std::exception_ptr e, Result<void> r) {
                     if (e) result_.set_exception(e);
                     else result_.set_value(std::move(r));
                   });
    outcome_ = result_.get_future();
  }
  SessionRun(const SessionRun&) = delete;
  SessionRun& operator=(const SessionRun&) = delete;
  ~SessionRun() {
    stop_.cancel();
    if (outcome_.valid()) outcome_.wait_for(20s);
  }

  Result<void> finish() {
    if (outcome_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "run_session did not return";
      stop_.cancel();
      outcome_.wait();
    }
    return outcome_.get();
  }

 private:
  core::CancelToken stop_;
  std::promise<Result<void>> result_;
  std::future<Result<void>> outcome_;
};

// Packets the uplink reads come from inject(); packets written by the
// downlink land in written().
class MemoryAdapter final : public platform::TunnelAdapter {
 public:
  MemoryAdapter() {
    auto [tx, rx] = core::make_queue<Bytes>(64);
    tx_ = std::make_unique<core::QueueSender<Bytes>>(std::move(tx));
    rx_ = std::make_unique<core::QueueReceiver<Bytes>>(std::move(rx));
  }
  void inject(Bytes packet) { (void)tx_->try_send(std::move(packet)); }
  // Ends every later read with an adapter error.
  void fail_reads() { tx_->close(); }

  asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
    auto next = co_await rx_->recv();
    if (!next) co_return std::unexpected(Error(std::string(platform::kAdapterClosed)));
    const auto n = std::min(next->size(), buffer.size());
    std::copy_n(next->begin(), n, buffer.begin());
    co_return n;
  }
  // Every later send fails (true) or works again (false).
  void fail_sends(bool fail) { fail_sends_ = fail; }

  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> packet) override {
    if (fail_sends_) co_return std::unexpected(Error("the adapter refused the packet"));
    {
      std::lock_guard lock(mu_);
      written_.emplace_back(packet.begin(), packet.end());
    }
    cv_.notify_all();
    co_return packet.size();
  }
  // Records the size of each batch, then sends its packets one by one.
  asio::awaitable<std::size_t> send_batch(std::span<const std::span<const std::uint8_t>> packets) override {
    {
      std::lock_guard lock(mu_);
      batches_.push_back(packets.size());
    }
    auto each = platform::TunnelAdapter::send_batch(packets);
    co_return co_await std::move(each);
  }
  std::vector<std::size_t> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  void close() override {
    closed_ = true;
    tx_->close();
  }
  bool is_closed() const override { return closed_; }
  const std::string& name() const override { return name_; }
  Result<void> set_mtu(std::uint16_t mtu) override {
    mtu_ = mtu;
    return {};
  }

  std::vector<Bytes> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::unique_ptr<core::QueueSender<Bytes>> tx_;
  std::unique_ptr<core::QueueReceiver<Bytes>> rx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> written_;
  std::vector<std::size_t> batches_;
  std::uint16_t mtu_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> fail_sends_{false};
  std::string name_ = "memory0";
};

// Stand-in packet tasks: plain kind-0 frames both ways.
inline asio::awaitable<Error> plain_uplink(std::shared_ptr<SessionRecord> s, std::shared_ptr<transport::Tunnel> t) {
  std::vector<std::uint8_t> buffer(2048);
  for (;;) {
    auto n = co_await s->adapter->receive(buffer);
    if (!n) co_return std::move(n.error());
    auto frame_buffer = core::make_send_buffer(ByteView(buffer.data(), *n));
    auto frame = core::encode_data_frame(frame_buffer, 0);
    (void)t->send_datagram(frame);
  }
}

inline asio::awaitable<transport::TransportError> plain_downlink(std::shared_ptr<SessionRecord> s,
                                                                 std::shared_ptr<transport::Tunnel> t) {
  for (;;) {
    auto d = co_await t->recv_datagram();
    if (!d) {
      if (const auto* te = transport::transport_error(d.error())) co_return *te;
      co_return transport::TransportError::connection_lost(d.error().display());
    }
    auto decoded = core::decode_data_frame(*d);
    if (!decoded) continue;
    (void)co_await s->adapter->send(decoded->packet);
  }
}

// What one path did, as the scripted main loop saw it at its start.
struct PathVisit {
  std::size_t path_set_size = 0;
  std::uint64_t features = 0;
  records::RunState state;
  transport::TransportKind kind = transport::TransportKind::Quic;
};

// A main loop that ends each path as scripted: each step runs once, in
// order; after the last one every path waits for the stop token.
class ScriptedLoop {
 public:
  using Step = std::function<asio::awaitable<PathEnd>(std::shared_ptr<transport::Tunnel>, core::CancelToken)>;

  void add(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<PathVisit> visits() const {
    std::lock_guard lock(mu_);
    return visits_;
  }
  void reset() {
    std::lock_guard lock(mu_);
    steps_.clear();
    visits_.clear();
  }

  PathDrivers drivers() {
    PathDrivers d;
    d.uplink = plain_uplink;
    d.downlink = plain_downlink;
    d.drive = [this](std::shared_ptr<SessionRecord> s, std::shared_ptr<transport::Tunnel> t,
                     transport::ControlChannel&, core::CancelToken stop, const UplinkHandle&,
                     const DownlinkHandle&) { return drive(std::move(s), std::move(t), std::move(stop)); };
    return d;
  }

  // Waits for the stop token.
  static Step until_stopped() {
    return [](std::shared_ptr<transport::Tunnel>, core::CancelToken stop) -> asio::awaitable<PathEnd> {
      co_await stop.cancelled();
      co_return path_end::Shutdown{};
    };
  }
  static Step end_with(PathEnd end) {
    return [end](std::shared_ptr<transport::Tunnel>, core::CancelToken) -> asio::awaitable<PathEnd> { co_return end; };
  }

 private:
  asio::awaitable<PathEnd> drive(std::shared_ptr<SessionRecord> s, std::shared_ptr<transport::Tunnel> t,
                                 core::CancelToken stop) {
    Step step = until_stopped();
    {
      std::lock_guard lock(mu_);
      visits_.push_back(PathVisit{s->paths.size(), s->features.load(), s->status.current().phase, t->transport()});
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    auto run = step(std::move(t), std::move(stop));
    co_return co_await std::move(run);
  }

  mutable std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<PathVisit> visits_;
};

// A recording host side.
class RecordingHost final : public HostIntegration {
 public:
  asio::awaitable<void> apply_route_batch(std::vector<IpNetwork> routes, SessionRecord&) override {
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(routes));
    co_return;
  }
  asio::awaitable<void> dns_fallback(SessionRecord&) override {
    std::lock_guard lock(mu_);
    ++fallbacks_;
    co_return;
  }
  bool filters_engaged() const override { return false; }

  std::vector<std::vector<IpNetwork>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<IpNetwork>> batches_;
  int fallbacks_ = 0;
};

// A host side that records what it is asked and carries it out on the
// record: every route batch is installed as given, name servers are taken.
class InstallingHost final : public HostIntegration {
 public:
  asio::awaitable<void> apply_route_batch(std::vector<IpNetwork> routes, SessionRecord& session) override {
    {
      std::lock_guard lock(session.mu);
      session.installed_routes = routes;
    }
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(routes));
    co_return;
  }
  asio::awaitable<void> dns_fallback(SessionRecord& session) override {
    {
      std::lock_guard lock(session.mu);
      session.dns_started = true;
    }
    std::lock_guard lock(mu_);
    ++fallbacks_;
    co_return;
  }
  bool filters_engaged() const override { return false; }
  asio::awaitable<bool> apply_tunnel_dns(std::vector<IpAddr> servers) override {
    std::lock_guard lock(mu_);
    dns_.push_back(std::move(servers));
    co_return true;
  }

  std::vector<std::vector<IpNetwork>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<std::vector<IpAddr>> dns() const {
    std::lock_guard lock(mu_);
    return dns_;
  }
  int fallbacks() const {
    std::lock_guard lock(mu_);
    return fallbacks_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<IpNetwork>> batches_;
  std::vector<std::vector<IpAddr>> dns_;
  int fallbacks_ = 0;
};

// One device identity for a whole test binary.
inline const core::Identity& device() {
  static const auto id = *core::Identity::generate();
  return id;
}

using qel::test::net;

inline const testnode::TestCertificates& node_certificates() {
  static const auto c = *testnode::TestCertificates::generate();
  return c;
}

inline std::unique_ptr<testnode::TestNode> start_node(std::vector<testnode::ConnectionScript> scripts = {}) {
  testnode::Config config;
  config.tls.certificates = std::make_shared<testnode::TestCertificates>(node_certificates());
  config.scripts = std::move(scripts);
  auto node = testnode::TestNode::start(std::move(config));
  if (!node) throw std::runtime_error(node.error().display());
  return std::move(*node);
}

inline testnode::ConnectionScript script_with(testnode::SessionScript session) {
  testnode::ConnectionScript c;
  c.session = std::move(session);
  return c;
}

// A session record for a node on loopback, TLS only (the QUIC face has
// no session role here), on the given clock and random source.
inline std::shared_ptr<SessionRecord> session_for(const testnode::TestNode& node, core::Clock& clock,
                                                  core::RandomSource& random, const core::Identity& identity) {
  auto s = std::make_shared<SessionRecord>(identity);
  s->server_name = "localhost";
  s->trust = transport::trust::Pinned{node.certificates().leaf_spki_sha256()};
  s->transport_options.handshake_timeout = 5s;
  s->transport_mode = transport::TransportMode::Tcp;
  auto connector = transport::Connector::make(s->trust, s->transport_options, s->transport_mode);
  if (!connector) throw std::runtime_error(connector.error().display());
  s->connector = std::make_shared<const transport::Connector>(std::move(*connector));
  s->endpoint = SocketAddr{IpAddr::v4(127, 0, 0, 1), node.port(), 0};
  s->clock = &clock;
  s->random = &random;
  s->set_addresses({*IpNetwork::parse("10.7.0.2/32")});
  s->set_allowed_networks({*IpNetwork::parse("10.7.0.0/16")});
  s->route_plan = {*IpNetwork::parse("10.7.0.0/16")};
  s->adapter = std::make_shared<MemoryAdapter>();
  // The memory is process-wide and ports come back: a node of an earlier
  // test may have left this endpoint in it.
  remember_fast_auth(EndpointKey::make(s->endpoint, s->server_name, s->trust), false);
  return s;
}

}  // namespace qel::client::test
