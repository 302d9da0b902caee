// 1,350-byte datagrams through a QUIC tunnel (HTTP/3 CONNECT, QUIC
// DATAGRAM frames) to the test node's QUIC echo on loopback. Client and
// node share the process, so CPU time covers both ends, as in the TLS
// tunnel benchmark beside it.
//
// Counters: packets/s (items_per_second), Mbit/s of payload one way, CPU
// seconds per GB of payload one way, and the share of datagrams that did
// not come back.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel-core/async/sleep.hpp"
#include "qel-transport/connector.hpp"
#include "tunnel_bench_util.hpp"
#include "qel-transport/http3/datagram_tunnel.hpp"
#include "test_node/quic_face.hpp"

namespace {

using namespace qel;
using namespace qel::transport;
namespace asio = boost::asio;
using qel::bench::cpu_seconds;
using qel::bench::report_traffic;
using qel::bench::run;

constexpr std::size_t kDatagram = 1350;
constexpr int kWindow = 256;

struct QuicFixture {
  QuicFixture() {
    auto certs = testnode::TestCertificates::generate();
    if (!certs) throw std::runtime_error(certs.error().display());
    auto started = testnode::QuicFace::start({}, *certs);
    if (!started) throw std::runtime_error(started.error().display());
    face = std::move(*started);
    auto connector =
        Connector::make(trust::Pinned{certs->leaf_spki_sha256()}, TransportOptions{}, TransportMode::Udp);
    if (!connector) throw std::runtime_error(connector.error().display());
    settings = connector->quic;
    auto t = run(io, connect_quic(SocketAddr{IpAddr::v4(127, 0, 0, 1), face->port()}, settings, "localhost"));
    if (!t) throw std::runtime_error(t.error().display());
    tunnel = *t;
    // Let path MTU discovery lift the datagram limit above 1,350 bytes.
    for (int i = 0; i < 400 && tunnel->max_datagram_size().value_or(0) < kDatagram; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    if (tunnel->max_datagram_size().value_or(0) < kDatagram) throw std::runtime_error("datagram limit below 1350");
  }
  ~QuicFixture() {
    tunnel->close(core::CloseCode::Normal, "");
    tunnel.reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }

  asio::io_context io;
  std::unique_ptr<testnode::QuicFace> face;
  QuicSettings settings;
  std::shared_ptr<Tunnel> tunnel;
};

struct Flow {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool receiving = true;
};

// Counts echoes for as long as the tunnel lives.
asio::awaitable<int> count_echoes(std::shared_ptr<Tunnel> t, std::shared_ptr<Flow> flow) {
  for (;;) {
    auto d = co_await t->recv_datagram();
    if (!d) break;
    t->recycle_datagram(std::move(*d));  // as the downlink does
    ++flow->received;
  }
  flow->receiving = false;
  co_return 0;
}

// Sends one window, waiting whenever the allowance is spent or more than a
// window is in flight; a lost echo costs no stall.
asio::awaitable<int> send_window(Tunnel& t, Flow& flow, const Bytes& payload) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < kWindow; ++i) {
    for (int spins = 0; spins < 100000; ++spins) {
      if (flow.sent - flow.received < 2 * kWindow || spins > 2000) {
        auto r = t.send_datagram(payload);
        if (r) {
          ++flow.sent;
          break;
        }
        if (!is_transport_error(r.error(), TransportError::Kind::QueueFull))
          throw std::runtime_error(r.error().display());
      }
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
  co_return kWindow;
}

void BM_QuicTunnelDatagrams(benchmark::State& state) {
  QuicFixture f;
  const Bytes payload(kDatagram, 0x42);
  auto flow = std::make_shared<Flow>();
  asio::co_spawn(f.io, count_echoes(f.tunnel, flow), asio::detached);
  const double cpu0 = cpu_seconds();
  for (auto _ : state) run(f.io, send_window(*f.tunnel, *flow, payload));
  // Echoes still on their way.
  for (int i = 0; i < 40 && flow->received < flow->sent; ++i) {
    f.io.restart();
    f.io.run_for(std::chrono::milliseconds(5));
  }
  const double cpu = cpu_seconds() - cpu0;
  report_traffic(state, flow->received, kDatagram, cpu);
  state.counters["loss"] =
      flow->sent ? 1.0 - static_cast<double>(flow->received) / static_cast<double>(flow->sent) : 0;
  state.counters["quic_lost"] = static_cast<double>(f.tunnel->path_stats().lost_packets);
}
BENCHMARK(BM_QuicTunnelDatagrams)->UseRealTime()->MinTime(2);

}  // namespace
