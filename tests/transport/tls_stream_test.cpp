// The TLS stream's reads when one TCP chunk brings many records at once,
// with TLS 1.3 post-handshake messages (session tickets, a key update)
// among them: every record already received is read without waiting for
// the socket, on which nothing more arrives.

#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async_test_support.hpp"
#include "qel-transport/tls/tls_stream.hpp"
#include "qel-transport/tls_trust.hpp"
#include "test_node/certificates.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;

// What the node writes after the handshake, all in one send().
struct Step {
  enum Kind { Record, Ticket, KeyUpdate } kind;
  std::string text;  // Record: its plaintext
};

// A TLS 1.3 server on loopback that, once the handshake is done, writes the
// steps into one buffer and sends it with a single send(), then keeps the
// connection open until told to end.
class ChunkServer {
 public:
  ChunkServer(const testnode::TestCertificates& certs, std::vector<Step> steps) : steps_(std::move(steps)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(certs.leaf_pem().data())),
                     static_cast<unsigned>(certs.leaf_pem().size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(certs.leaf_key_pem().data())),
                     static_cast<unsigned>(certs.leaf_key_pem().size())};
    gnutls_certificate_set_x509_key_mem2(cred_, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_session_ticket_key_generate(&ticket_key_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ChunkServer() {
    end();
    thread_.join();
    ::close(listener_);
    gnutls_free(ticket_key_.data);
    gnutls_certificate_free_credentials(cred_);
  }
  std::uint16_t port() const { return port_; }
  // Shuts the connection down, which also wakes a reader parked on it.
  void end() {
    ended_ = true;
    if (int fd = conn_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t size) {
    auto* out = static_cast<Bytes*>(p);
    out->insert(out->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return static_cast<ssize_t>(size);
  }

  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    conn_ = fd;
    gnutls_session_t s = nullptr;
    gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_session_ticket_enable_server(s, &ticket_key_);
    gnutls_transport_set_int(s, fd);
    int rc;
    do rc = gnutls_handshake(s);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc == 0) {
      Bytes chunk;
      gnutls_transport_set_ptr(s, &chunk);
      gnutls_transport_set_push_function(s, &ChunkServer::push);
      for (const auto& step : steps_) {
        if (step.kind == Step::Record) gnutls_record_send(s, step.text.data(), step.text.size());
        if (step.kind == Step::Ticket) gnutls_session_ticket_send(s, 1, 0);
        if (step.kind == Step::KeyUpdate) gnutls_session_key_update(s, 0);
      }
      EXPECT_EQ(::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chunk.size()));
      char sink[4096];
      while (!ended_ && ::recv(fd, sink, sizeof sink, 0) > 0) {
      }
    }
    gnutls_deinit(s);
    conn_ = -1;
    ::close(fd);
  }

  std::vector<Step> steps_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_datum_t ticket_key_{nullptr, 0};
  std::atomic<int> conn_{-1};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST(TlsStreamRead, RecordsBufferedBehindPostHandshakeMessagesAreReadAtOnce) {
  static const auto certs = [] {
    auto c = testnode::TestCertificates::generate();
    if (!c) throw std::runtime_error(c.error().display());
    return std::move(*c);
  }();
  using K = Step::Kind;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::size_t read_size;  // the caller's buffer
  };
  const std::vector<Case> cases{
      {"tickets first", {{K::Ticket, ""}, {K::Ticket, ""}, {K::Record, "alpha"}, {K::Record, "beta"}}, 4096},
      // The first read fills the buffer exactly; the ticket is next in line.
      {"ticket between records", {{K::Record, "alpha"}, {K::Ticket, ""}, {K::Record, "beta"}, {K::Record, "gamma"}}, 5},
      {"key update between records", {{K::Record, "alpha"}, {K::KeyUpdate, ""}, {K::Record, "beta"}}, 5},
      {"ticket between records, one byte per read", {{K::Record, "ab"}, {K::Ticket, ""}, {K::Record, "cd"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string want;
    for (const auto& s : c.steps) want += s.text;
    ChunkServer server(certs, c.steps);
    boost::asio::io_context io;
    auto config = TlsClientConfig::make(trust::Pinned{certs.leaf_spki_sha256()}, {TlsVersion::Tls13});
    ASSERT_TRUE(config.has_value());
    auto stream = core::testing::run_sync(
        io, TlsStream::connect_tcp(io.get_executor(), SocketAddr{IpAddr::v4(127, 0, 0, 1), server.port()}));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    auto shaken = core::testing::run_sync(io, (*stream)->handshake(**config, "localhost"));
    ASSERT_TRUE(shaken.has_value()) << shaken.error().display();

    std::string got;
    bool done = false;
    auto reads = [&]() -> boost::asio::awaitable<void> {
      std::vector<std::uint8_t> buf(c.read_size);
      while (got.size() < want.size()) {
        auto n = co_await (*stream)->read_some(buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    };
    boost::asio::co_spawn(io, reads(), [&](std::exception_ptr) { done = true; });
    // Everything is in the client's socket buffer at once; a read that
    // waits for the socket waits for ever.
    const auto limit = std::chrono::steady_clock::now() + 2s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      io.restart();
      io.run_one_for(20ms);
    }
    EXPECT_TRUE(done) << "a read waited on the socket with records buffered; got " << got.size() << " bytes";
    server.end();
    EXPECT_TRUE(core::testing::run_until(io, [&] { return done; }));
    EXPECT_EQ(got.substr(0, want.size()), want);
  }
}

}  // namespace
}  // namespace qel::transport
