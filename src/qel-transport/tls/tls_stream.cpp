/*
 * Runs a GnuTLS client session over a non-blocking Asio socket. GnuTLS does the protocol work, and
 * whenever it reports "again" the calling coroutine suspends in wait_ready and then repeats the
 * same call. The order is connect_tcp, handshake, then reads and writes. During the handshake
 * GnuTLS uses the socket itself; afterwards its input passes through rbuf_, where rstart_ and
 * rend_ mark the bytes not yet taken.
 */
#include "qel-transport/tls/tls_stream.hpp"

#include "qel-platform/linux/ready_wait.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

namespace qel::transport {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
tcp::endpoint to_endpoint(const SocketAddr& a) {
  if (a.ip.is_v4()) return {asio::ip::address_v4(a.ip.v4_u32()), a.port};
  asio::ip::address_v6::bytes_type b;
  std::copy(a.ip.octets().begin(), a.ip.octets().end(), b.begin());
  // The scope id has to travel along because a link-local address such as fe80::1 means nothing
  // without its interface.
  return {asio::ip::address_v6(b, a.scope_id), a.port};
}
}  // namespace

TlsStream::TlsStream(tcp::socket socket) : socket_(std::move(socket)) {}

TlsStream::~TlsStream() {
  // The session is null if handshake was never reached. Freeing it sends no closing alert, which
  // is the job of shutdown(), and the socket is still open here because members go after this
  // body.
  if (session_) gnutls_deinit(session_);
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> TlsStream::connect_tcp(asio::any_io_executor ex,
                                                                          SocketAddr endpoint) {
  tcp::socket socket(ex);
  auto ep = to_endpoint(endpoint);
  boost::system::error_code ec;
  socket.open(ep.protocol(), ec);
  if (ec) co_return io_fail(ec.message());
  auto [cec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return io_fail(cec.message());
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return io_fail(ec.message());
  // GnuTLS and the callbacks below use the descriptor directly, so it has to answer EAGAIN instead
  // of blocking the thread that runs the coroutines.
  socket.non_blocking(true, ec);
  if (ec) co_return io_fail(ec.message());
  co_return std::unique_ptr<TlsStream>(new TlsStream(std::move(socket)));
}

bool TlsStream::input_buffered() const {
  // Input can wait in two places: encrypted bytes in rbuf_ and decrypted bytes inside GnuTLS. The
  // socket reports neither of them.
  return rstart_ < rend_ || (session_ && gnutls_record_check_pending(session_) > 0);
}

asio::awaitable<void> TlsStream::wait_ready() {
  // The direction describes the call that was just interrupted, so it must be read before any
  // other call on the session. A value of 1 means GnuTLS was stopped while writing, even if the
  // caller was reading.
  const bool for_write = gnutls_record_get_direction(session_) == 1;
  // GnuTLS also says "again" after a post-handshake message (a session
  // ticket, a key update) while the rest of the segment is still in memory;
  // the socket then stays quiet, as everything has arrived.
  if (!for_write && input_buffered()) co_return;
  // GnuTLS read or wrote until EAGAIN: an edge from here on is what to wait for.
  co_await platform::async_wait_ready(socket_, for_write ? tcp::socket::wait_write : tcp::socket::wait_read,
                                      asio::use_awaitable);
}

// Call once per stream, as it creates the session. The config is used again after waits, for the
// error text, and must live until the handshake ends.
asio::awaitable<Result<void>> TlsStream::handshake(const TlsClientConfig& config, std::string_view server_name) {
  int rc = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  if (rc < 0) co_return io_fail(gnutls_strerror(rc));
  server_name_ = std::string(server_name);
  auto applied = config.apply(session_, server_name_);
  if (!applied) co_return io_fail(transport_error(applied.error()) ? transport_error(applied.error())->text
                                                               : applied.error().display());
  gnutls_transport_set_int(session_, socket_.native_handle());
  // Zero turns off GnuTLS's own handshake timer, leaving the time limit to the caller.
  gnutls_handshake_set_timeout(session_, 0);
  for (;;) {
    rc = gnutls_handshake(session_);
    if (rc == 0) {
      // Only the transport functions change here. Input GnuTLS has already taken stays in its
      // session, so nothing is lost in the switch.
      use_buffered_transport();
      co_return Result<void>{};
    }
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      co_await wait_ready();
      continue;
    }
    if (gnutls_error_is_fatal(rc)) co_return io_fail(handshake_error_text(session_, rc, config.pinned()));
  }
}

bool TlsStream::tls13() const { return gnutls_protocol_get_version(session_) == GNUTLS_TLS1_3; }

std::string TlsStream::alpn() const {
  gnutls_datum_t p{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session_, &p) < 0 || !p.data) return {};
  // The datum points into the session's memory, hence the copy.
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

void TlsStream::use_buffered_transport() {
  rbuf_ = std::make_unique<std::uint8_t[]>(kReadChunk);
  // GnuTLS keeps this raw address for the callbacks, so the object must not move while the session
  // lives.
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_pull_function(session_, &TlsStream::pull);
  gnutls_transport_set_pull_timeout_function(session_, &TlsStream::pull_timeout);
  gnutls_transport_set_vec_push_function(session_, &TlsStream::vec_push);
}

// Serves GnuTLS's small reads from one large recv. If recv brings 1400 bytes and GnuTLS asks for a
// 5-byte record header, rstart_ becomes 5 and the other 1395 are handed out without another system
// call.
ssize_t TlsStream::pull(gnutls_transport_ptr_t p, void* data, size_t size) {
  auto* self = static_cast<TlsStream*>(p);
  if (self->rstart_ == self->rend_) {
    const ssize_t n = ::recv(self->socket_.native_handle(), self->rbuf_.get(), kReadChunk, 0);
    if (n <= 0) {
      // GnuTLS learns the reason from this call, and EAGAIN turns into the "again" code the loops
      // wait on. The offsets stay equal, so the next pull tries the socket anew.
      if (n < 0) gnutls_transport_set_errno(self->session_, errno);
      return n;
    }
    self->rstart_ = 0;
    self->rend_ = static_cast<std::size_t>(n);
  }
  const std::size_t n = std::min(size, self->rend_ - self->rstart_);
  std::memcpy(data, self->rbuf_.get() + self->rstart_, n);
  self->rstart_ += n;
  return static_cast<ssize_t>(n);
}

int TlsStream::pull_timeout(gnutls_transport_ptr_t p, unsigned int ms) {
  auto* self = static_cast<TlsStream*>(p);
  // Bytes in rbuf_ have left the kernel, so poll would not see them and could wait for data that
  // is already here.
  if (self->rstart_ < self->rend_) return 1;
  pollfd pfd{self->socket_.native_handle(), POLLIN, 0};
  const int rc = ::poll(&pfd, 1, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(ms));
  if (rc < 0) gnutls_transport_set_errno(self->session_, errno);
  return rc;
}

ssize_t TlsStream::vec_push(gnutls_transport_ptr_t p, const giovec_t* iov, int count) {
  auto* self = static_cast<TlsStream*>(p);
  static_assert(sizeof(giovec_t) == sizeof(iovec));
  msghdr msg{};
  msg.msg_iov = reinterpret_cast<iovec*>(const_cast<giovec_t*>(iov));
  msg.msg_iovlen = static_cast<std::size_t>(count);
  // sendmsg takes the flag that stops a closed connection from raising SIGPIPE. A short count is
  // passed back as it is, and GnuTLS keeps the remainder.
  const ssize_t n = ::sendmsg(self->socket_.native_handle(), &msg, MSG_NOSIGNAL);
  if (n < 0) gnutls_transport_set_errno(self->session_, errno);
  return n;
}

asio::awaitable<Result<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buffer) {
  // The earlier read delivered its data first, and the error surfaces now. It is not cleared, so
  // later reads fail the same way.
  if (kept_error_ != 0) co_return io_fail(gnutls_strerror(kept_error_));
  for (;;) {
    auto n = gnutls_record_recv(session_, buffer.data(), buffer.size());
    if (n > 0) {
      // Records already in memory join this read: fewer passes for the
      // caller, no extra system call.
      auto total = static_cast<std::size_t>(n);
      // One receive call yields at most one record. With two 1000-byte records in rbuf_ and a
      // 4096-byte buffer, this loop returns 2000 bytes at once.
      while (total < buffer.size() && (rstart_ < rend_ || gnutls_record_check_pending(session_) > 0)) {
        auto more = gnutls_record_recv(session_, buffer.data() + total, buffer.size() - total);
        if (more <= 0) {
          // A partial record waits for the next call, the end shows there;
          // a fatal error is kept so that its own text is reported.
          if (more < 0 && more != GNUTLS_E_AGAIN && more != GNUTLS_E_INTERRUPTED &&
              gnutls_error_is_fatal(static_cast<int>(more)))
            kept_error_ = static_cast<int>(more);
          break;
        }
        total += static_cast<std::size_t>(more);
      }
      co_return total;
    }
    // Zero means the peer closed the TLS session properly. A connection cut off without that alert
    // arrives as an error instead.
    if (n == 0) co_return std::size_t{0};
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // A key update read may have to write ours.
      co_await wait_ready();
      continue;
    }
    if (!gnutls_error_is_fatal(static_cast<int>(n))) continue;  // warning alerts
    co_return io_fail(gnutls_strerror(static_cast<int>(n)));
  }
}

// One send takes at most a record's worth. At 16384 bytes per record, 50000 bytes need four
// rounds, the last with 848. The data must stay valid until the coroutine ends.
asio::awaitable<Result<void>> TlsStream::write(ByteView data) {
  std::size_t off = 0;
  while (off < data.size()) {
    auto n = gnutls_record_send(session_, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // GnuTLS keeps the record it was sending; the same call resumes it.
      co_await wait_ready();
      continue;
    }
    if (n == 0) co_return io_fail("write made no progress");
    co_return io_fail(gnutls_strerror(static_cast<int>(n)));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TlsStream::flush() { co_return Result<void>{}; }

asio::awaitable<Result<void>> TlsStream::shutdown() {
  for (;;) {
    // Sends the closing alert without waiting for the peer's, so reading can go on.
    int rc = gnutls_bye(session_, GNUTLS_SHUT_WR);
    if (rc == 0) break;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      co_await wait_ready();
      continue;
    }
    co_return io_fail(gnutls_strerror(rc));
  }
  boost::system::error_code ec;
  // The TCP half-close comes after the alert, which could not be sent once this direction is shut.
  // Its own error does not change the result.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  co_return Result<void>{};
}

}  // namespace qel::transport
