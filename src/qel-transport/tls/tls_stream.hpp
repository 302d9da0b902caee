#pragma once
// A GnuTLS client session over a non-blocking TCP socket, driven by Asio:
// GnuTLS reads and writes the socket itself and says "again" when it would
// block; we then wait for the socket to be ready.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <gnutls/gnutls.h>

#include "qel-core/ip.hpp"
#include "qel-transport/tls/byte_stream.hpp"
#include "qel-transport/tls_trust.hpp"

namespace qel::transport {

class TlsStream final : public ByteStream {
 public:
  // TCP connect (TCP_NODELAY on) to `endpoint`; errors are I/O errors.
  static boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> connect_tcp(boost::asio::any_io_executor ex,
                                                                               SocketAddr endpoint);
  ~TlsStream() override;

  // The client handshake with the configuration and server name.
  boost::asio::awaitable<Result<void>> handshake(const TlsClientConfig& config, std::string_view server_name);

  gnutls_session_t session() const { return session_; }
  bool tls13() const;
  // The negotiated ALPN protocol, empty for none.
  std::string alpn() const;

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<Result<void>> write(ByteView data) override;
  boost::asio::awaitable<Result<void>> flush() override;
  // TLS close_notify, then the TCP send side.
  boost::asio::awaitable<Result<void>> shutdown() override;

 private:
  explicit TlsStream(boost::asio::ip::tcp::socket socket);
  // Waits for the socket in the direction GnuTLS last asked for, unless
  // received bytes wait in memory.
  boost::asio::awaitable<void> wait_ready();
  bool input_buffered() const;
  // After the handshake GnuTLS reads through a buffer of ours, so that one
  // system call brings in many records, and writes several records with one
  // writev.
  void use_buffered_transport();
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size);
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned int ms);
  static ssize_t vec_push(gnutls_transport_ptr_t self, const giovec_t* iov, int count);
  static constexpr std::size_t kReadChunk = 65536;

  boost::asio::ip::tcp::socket socket_;
  std::string server_name_;  // GnuTLS points into it
  gnutls_session_t session_ = nullptr;
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rstart_ = 0;
  std::size_t rend_ = 0;
  int kept_error_ = 0;
};

}  // namespace qel::transport
