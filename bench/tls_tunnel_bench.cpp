// Datagrams and control messages through a TLS tunnel to the test node's
// echo on loopback, over HTTP/2 and HTTP/1.1, beside a plain GnuTLS stream
// on the same loopback as the ceiling. Client and node share the process,
// so CPU time covers both ends in every case.
//
// Counters: packets/s (items_per_second), Mbit/s of payload one way, and
// CPU seconds per GB of payload one way.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gnutls/gnutls.h>

#include "qel-transport/connector.hpp"
#include "tunnel_bench_util.hpp"
#include "qel-transport/tls/tls_connect.hpp"
#include "test_node/test_node.hpp"

namespace {

using namespace qel;
using namespace qel::transport;
namespace asio = boost::asio;
using qel::bench::cpu_seconds;
using qel::bench::report_traffic;
using qel::bench::run;

// Measures how fast echoed traffic moves through a TLS tunnel and through a bare GnuTLS session.
// The tunnel benchmarks build a fixture with a node and a connected tunnel, then drive one
// coroutine per iteration on the benchmark thread; the bare case uses blocking calls against an
// echo thread. Both datagram cases move windows of the same nominal size and feed the same report
// function, so their figures can be set side by side. Setup failures in the fixtures are thrown as
// exceptions.
constexpr std::size_t kDatagram = 1280;
constexpr int kWindow = 256;

struct TunnelFixture {
  explicit TunnelFixture(bool http1) {
    testnode::Config config;
    // With http/1.1 as the node's sole ALPN entry, the client cannot negotiate HTTP/2; otherwise
    // the node keeps its default list.
    if (http1) config.tls.alpn = {"http/1.1"};
    config.limits = {0, 0, 0, 0};
    testnode::ConnectionScript script;
    script.stream.echo = testnode::EchoMode::Raw;
    config.scripts = {script};
    auto started = testnode::TestNode::start(std::move(config));
    if (!started) throw std::runtime_error(started.error().display());
    node = std::move(*started);
    // The node has to be running first: the pin is the hash of its own leaf key, and the port used
    // below is known once it has started.
    auto connector =
        Connector::make(trust::Pinned{node->certificates().leaf_spki_sha256()}, TransportOptions{}, TransportMode::Tcp);
    if (!connector) throw std::runtime_error(connector.error().display());
    settings = connector->tls;
    auto t = run(io, connect_tls(SocketAddr{IpAddr::v4(127, 0, 0, 1), node->port()}, settings, "localhost"));
    if (!t) throw std::runtime_error(t.error().display());
    tunnel = *t;
    auto c = run(io, tunnel->take_tunnel_value());
    control.emplace(std::move(*c));
  }
  ~TunnelFixture() {
    // Closing needs the io context to run, so the destructor drives it until closed() completes,
    // while the node and the context still exist.
    tunnel->close(core::CloseCode::Normal, "");
    // The tunnel is a parameter and not a capture, so the coroutine frame holds its own shared
    // pointer and does not depend on the lambda object.
    run(io, [](std::shared_ptr<Tunnel> t) -> asio::awaitable<int> {
      co_await t->closed();
      co_return 0;
    }(tunnel));
  }

  // Declared first and so destroyed last, after the control channel, tunnel and node.
  asio::io_context io;
  std::unique_ptr<testnode::TestNode> node;
  TlsSettings settings;
  std::shared_ptr<Tunnel> tunnel;
  // Optional because the channel can be had only from a connected tunnel, late in the constructor.
  std::optional<ControlChannel> control;
};

// One window of datagrams out, the same number of echoes back.
asio::awaitable<int> datagram_window(Tunnel& t, const Bytes& payload) {
  // Counts accepted sends. A refused datagram is not retried: if 200 of 256 are taken, the window
  // waits for 200 echoes and returns 200.
  int sent = 0;
  for (int i = 0; i < kWindow; ++i)
    if (t.send_datagram(payload)) ++sent;
  int got = 0;
  // Echoes are matched by number, not content, so this relies on one echo for each accepted
  // datagram.
  while (got < sent) {
    auto d = co_await t.recv_datagram();
    if (!d) throw std::runtime_error(d.error().display());
    t.recycle_datagram(std::move(*d));  // as the downlink does
    ++got;
  }
  co_return got;
}

void BM_TlsTunnelDatagrams(benchmark::State& state) {
  TunnelFixture f(state.range(0) == 1);
  Bytes payload(kDatagram, 0x42);
  std::uint64_t packets = 0;
  // Read once the fixture is up, which leaves certificate creation and the handshake out of the
  // CPU figure.
  double cpu0 = cpu_seconds();
  for (auto _ : state) packets += static_cast<std::uint64_t>(run(f.io, datagram_window(*f.tunnel, payload)));
  report_traffic(state, packets, kDatagram, cpu_seconds() - cpu0);
  state.SetLabel(state.range(0) == 1 ? "http/1.1" : "h2");
}
BENCHMARK(BM_TlsTunnelDatagrams)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2);

// PING out, PONG back, 16 at a time.
asio::awaitable<int> ping_window(ControlChannel& c) {
  constexpr int kPings = 16;
  // All 16 PINGs are sent before the first reply is read, so the cost of a round trip is spread
  // over the batch.
  for (int i = 0; i < kPings; ++i) {
    auto s = co_await c.send(core::PING{static_cast<std::uint64_t>(i)});
    if (!s) throw std::runtime_error(s.error().display());
  }
  for (int i = 0; i < kPings; ++i) {
    // A failed read and an empty result both end the run; any message that arrives counts as a
    // reply.
    auto m = co_await c.recv(core::kControlBodyCap);
    if (!m || !*m) throw std::runtime_error("no PONG");
  }
  co_return kPings;
}

void BM_TlsTunnelControl(benchmark::State& state) {
  TunnelFixture f(state.range(0) == 1);
  std::uint64_t messages = 0;
  double cpu0 = cpu_seconds();
  for (auto _ : state) messages += static_cast<std::uint64_t>(run(f.io, ping_window(*f.control)));
  // A PING is 3 to 10 bytes on the wire; only the message rate counts here.
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  // Seconds become microseconds: 0.5 CPU seconds over 100,000 messages gives 5. The test avoids
  // dividing by zero.
  state.counters["cpu_us/msg"] = messages ? (cpu_seconds() - cpu0) * 1e6 / static_cast<double>(messages) : 0;
  state.SetLabel(state.range(0) == 1 ? "http/1.1" : "h2");
}
BENCHMARK(BM_TlsTunnelControl)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1);

// ---- ceiling: plain GnuTLS records on loopback -----------------------------

struct PlainTls {
  PlainTls() {
    auto certs = testnode::TestCertificates::generate();
    if (!certs) throw std::runtime_error(certs.error().display());
    // The member must be set before the server thread starts, since serve() reads it. The local of
    // the same name hides it, hence this->.
    this->certs = std::make_shared<testnode::TestCertificates>(std::move(*certs));
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one; getsockname() writes it
    // back into the address that connect() uses.
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    // serve() takes over the listening socket and closes it after one accept. As listen() has
    // already run, the client may connect before the thread reaches accept().
    server = std::thread([this, lfd] { serve(lfd); });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Without Nagle's algorithm, a short last segment is not held back until earlier data is
    // acknowledged. The server sets the same option.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gnutls_certificate_allocate_credentials(&client_cred);
    gnutls_init(&client, GNUTLS_CLIENT);
    gnutls_set_default_priority(client);
    // Replaces the default priorities set just above and limits the session to TLS 1.3, as on the
    // server.
    gnutls_priority_set_direct(client, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(client, GNUTLS_CRD_CERTIFICATE, client_cred);
    gnutls_transport_set_int(client, fd);
    if (gnutls_handshake(client) < 0) throw std::runtime_error("plain tls handshake");
    client_fd = fd;
  }
  ~PlainTls() {
    // Sends the TLS close notice without waiting for the peer's, then ends the TCP stream. That
    // makes the server's receive return, its loop end and join() complete; the session is freed
    // after that.
    gnutls_bye(client, GNUTLS_SHUT_WR);
    shutdown(client_fd, SHUT_WR);
    server.join();
    gnutls_deinit(client);
    close(client_fd);
    gnutls_certificate_free_credentials(client_cred);
  }
  void serve(int lfd) {
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gnutls_certificate_credentials_t cred;
    gnutls_certificate_allocate_credentials(&cred);
    // gnutls_datum_t has a non-const data pointer, hence the casts; the PEM text is input to the
    // import.
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(certs->leaf_pem().data())),
                     static_cast<unsigned>(certs->leaf_pem().size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(certs->leaf_key_pem().data())),
                     static_cast<unsigned>(certs->leaf_key_pem().size())};
    gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM);
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_SERVER);
    gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_transport_set_int(s, fd);
    if (gnutls_handshake(s) == 0) {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto n = gnutls_record_recv(s, buf.data(), buf.size());
        // Zero is an orderly end of stream and a negative value an error; both end the echo.
        if (n <= 0) break;
        std::size_t off = 0;
        while (off < static_cast<std::size_t>(n)) {
          // One call may take less than asked, so the rest is sent from the new offset.
          auto w = gnutls_record_send(s, buf.data() + off, static_cast<std::size_t>(n) - off);
          if (w <= 0) break;
          off += static_cast<std::size_t>(w);
        }
      }
    }
    gnutls_deinit(s);
    close(fd);
    gnutls_certificate_free_credentials(cred);
  }

  std::shared_ptr<testnode::TestCertificates> certs;
  std::thread server;
  gnutls_certificate_credentials_t client_cred = nullptr;
  gnutls_session_t client = nullptr;
  int client_fd = -1;
};

void BM_PlainGnuTlsCeiling(benchmark::State& state) {
  PlainTls t;
  // The window leaves as one stream write (full 16 KiB records), as the
  // tunnel's writer coalesces its frames: the best a plain stream does.
  std::vector<std::uint8_t> payload(kDatagram * kWindow, 0x42), back(65536);
  std::uint64_t packets = 0;
  double cpu0 = cpu_seconds();
  for (auto _ : state) {
    // A window is 1280 * 256 = 327,680 bytes, or 20 full records of 16,384. Nothing is read until
    // it is all written, so the echo has to fit in the socket buffers meanwhile; a much larger
    // window could leave both ends blocked in send.
    std::size_t off = 0;
    while (off < payload.size()) {
      auto w = gnutls_record_send(t.client, payload.data() + off, payload.size() - off);
      if (w <= 0) throw std::runtime_error("plain tls write");
      off += static_cast<std::size_t>(w);
    }
    std::size_t want = kDatagram * kWindow, got = 0;
    // Record boundaries do not matter here, just the byte total.
    while (got < want) {
      auto n = gnutls_record_recv(t.client, back.data(), back.size());
      if (n <= 0) throw std::runtime_error("plain tls read");
      got += static_cast<std::size_t>(n);
    }
    // The stream has no packets; each 1280 bytes count as one to match the tunnel's figures.
    packets += kWindow;
  }
  report_traffic(state, packets, kDatagram, cpu_seconds() - cpu0);
}
BENCHMARK(BM_PlainGnuTlsCeiling)->UseRealTime()->MinTime(2);

}  // namespace
