/*
 * Serves the metric text over HTTP with coroutines. Starting it binds the acceptor synchronously,
 * so setup errors reach the caller, and then spawns the accept loop. The loop takes a permit,
 * accepts a connection and hands both to a task on a strand of its own, which runs one request and
 * answer under a time limit. The permit travels with the connection and returns to the limit when
 * that task ends, which can wake the loop again. Options and limit sit in one shared block that
 * the loop and the connection tasks keep alive.
 */
#include "qel-observe/metrics_exporter.hpp"

// g++ 12 misreports Asio's coroutine frame allocation at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "qel-core/async/notify.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/fs.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/metric_registry.hpp"

namespace qel::observe {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Failures come back as an error code in the tuple instead of an exception, so the result of each
// await has to be checked.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHeadEnd = "\r\n\r\n";

tcp::endpoint to_endpoint(const SocketAddr& a) {
  if (a.ip.is_v4()) return {asio::ip::address_v4(a.ip.v4_u32()), a.port};
  asio::ip::address_v6::bytes_type b;
  std::copy(a.ip.octets().begin(), a.ip.octets().end(), b.begin());
  // The scope id goes along because a link-local IPv6 address does not say which interface it
  // belongs to.
  return {asio::ip::address_v6(b, a.scope_id), a.port};
}

SocketAddr from_endpoint(const tcp::endpoint& e) {
  SocketAddr out;
  out.port = e.port();
  if (e.address().is_v4()) {
    out.ip = IpAddr::v4(e.address().to_v4().to_uint());
  } else {
    auto v6 = e.address().to_v6();
    out.ip = IpAddr(v6.to_bytes());
    out.scope_id = static_cast<std::uint32_t>(v6.scope_id());
  }
  return out;
}

Error socket_error(const boost::system::error_code& ec) { return core::io_error(ec); }

// The connection limit: the accept loop takes a permit before each accept,
// the connection's task gives it back when it ends.
class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  explicit ConnectionLimit(std::size_t permits) : free_(permits) {}

  // Holds one unit of the limit. Move construction empties the source's pointer, so of all the
  // objects a permit passes through, just the last one gives it back.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<ConnectionLimit> limit) : limit_(std::move(limit)) {}
    Permit(Permit&&) = default;
    Permit& operator=(Permit&&) = default;
    ~Permit() {
      if (limit_) limit_->give_back();
    }

   private:
    std::shared_ptr<ConnectionLimit> limit_;
  };

  // Being woken does not grant a permit: the loop goes back to the lock and checks free_ again.
  // The inner block releases the mutex before the coroutine suspends, since a lock held across the
  // wait would block give_back().
  asio::awaitable<Permit> take() {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (free_ > 0) {
          --free_;
          co_return Permit(shared_from_this());
        }
      }
      auto waiting = freed_.notified();
      co_await std::move(waiting);
    }
  }

 private:
  void give_back() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // Notifies after the lock is released, so the woken task does not run straight into a held
    // mutex.
    freed_.notify_one();
  }

  std::mutex mu_;
  std::size_t free_;
  core::Notify freed_;
};

struct Shared {
  ExporterOptions options;
  std::shared_ptr<ConnectionLimit> limit;
};

// Reads the head, answers, shuts down the sending side.
asio::awaitable<Result<void>> exchange(tcp::socket& socket, const Shared& shared) {
  const auto& limits = shared.options.limits;
  std::string request;
  request.reserve(512);
  std::vector<char> chunk(limits.read_size);
  while (true) {
    // Searches the whole request after each read, because the blank line may be split across two
    // reads. This test comes before the size test, so a complete head is answered even if its last
    // read took it past max_head. With the default sizes, eight full reads without an end make
    // 4096 bytes and the request fails.
    if (request.size() >= kHeadEnd.size() && request.find(kHeadEnd) != std::string::npos) break;
    if (request.size() >= limits.max_head) co_return fail("request too large");
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return fail("unexpected end of file");
    if (ec) co_return fail(socket_error(ec));
    request.append(chunk.data(), n);
  }
  const bool get = request.starts_with("GET ");
  // The body is produced just for a GET; other methods get a 405 with a content length of 0.
  std::string body = get ? shared.options.body() : std::string();
  std::string out = response_head(get ? "200 OK" : "405 Method Not Allowed", body.size());
  out += body;
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(out), kAwait);
  if (wec) co_return fail(socket_error(wec));
  boost::system::error_code sec;
  socket.shutdown(tcp::socket::shutdown_send, sec);
  // The peer may already have dropped the connection after the answer was written, so
  // not_connected does not count as a failure.
  if (sec && sec != asio::error::not_connected) co_return fail(socket_error(sec));
  co_return Result<void>{};
}

// Takes the socket, permit and shared block by value so that they live in this coroutine's frame;
// exchange() works on references to them.
asio::awaitable<void> serve_connection(tcp::socket socket, SocketAddr peer, ConnectionLimit::Permit permit,
                                       std::shared_ptr<Shared> shared) {
  auto& clock = *shared->options.clock;
  auto bounded = core::with_timeout(clock, shared->options.limits.per_connection, exchange(socket, *shared));
  auto outcome = co_await std::move(bounded);
  // The outcome has two layers: the outer one is empty when the time ran out, the inner one
  // carries the exchange's own error.
  if (!outcome) {
    log_debug(kMetricsTarget, {field("peer", peer)}, "metrics request timed out");
  } else if (!*outcome) {
    log_debug(kMetricsTarget, {field("peer", peer), field("error", outcome->error())}, "metrics request failed");
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  // The permit goes back only now, with the connection closed.
  ConnectionLimit::Permit done = std::move(permit);
}

// Taking the permit before the accept means that, with all permits out, new connections wait in
// the listen queue instead of being accepted and held open.
asio::awaitable<void> serve_metrics(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Shared> shared) {
  while (true) {
    auto taking = shared->limit->take();
    auto permit = co_await std::move(taking);
    // Each connection has a strand of its own: its reads, writes and time
    // limit race on it.
    tcp::socket socket(asio::make_strand(acceptor->get_executor()));
    auto [ec] = co_await acceptor->async_accept(socket, kAwait);
    // An aborted accept ends the loop if the acceptor has been closed; with the acceptor still
    // open it is handled like other accept errors.
    if (ec == asio::error::operation_aborted && !acceptor->is_open()) co_return;
    if (ec) {
      log_warn(kMetricsTarget, {field("error", socket_error(ec))}, "metrics accept failed");
      // Without the pause, an error that persists, such as running out of file descriptors, would
      // turn the loop into a busy one that floods the log.
      auto pausing = core::sleep_for(*shared->options.clock, shared->options.limits.accept_pause);
      co_await std::move(pausing);
      continue;  // the permit goes back here
    }
    boost::system::error_code pec;
    auto remote = socket.remote_endpoint(pec);
    // A peer that has already gone has no remote endpoint. The connection is still handed on, with
    // a default address in its log fields.
    SocketAddr peer = pec ? SocketAddr{} : from_endpoint(remote);
    // Fetched beforehand because the order in which call arguments are evaluated is unspecified,
    // and the socket is moved from in the same call.
    auto sex = socket.get_executor();
    asio::co_spawn(sex, serve_connection(std::move(socket), peer, std::move(permit), shared), asio::detached);
  }
}

}  // namespace

// body_length must be the byte count of what is sent after the head; the empty line at the end
// separates the two.
std::string response_head(std::string_view status, std::size_t body_length) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, body_length);
}

Result<SocketAddr> start_metrics_exporter(const asio::any_io_executor& ex, const SocketAddr& listen,
                                          ExporterOptions options) {
  auto starting = [](const boost::system::error_code& ec) {
    return fail(socket_error(ec).context("starting metrics exporter"));
  };
  auto strand = asio::make_strand(ex);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  const auto endpoint = to_endpoint(listen);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  // From here each step runs only if the one before succeeded, so ec keeps the first error.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return starting(ec);
  // Asks the system for the address because a listen port of 0 lets it choose one; the caller gets
  // the real port.
  auto bound = acceptor->local_endpoint(ec);
  if (ec) return starting(ec);

  // The default calls encode() per request, so each GET sees current values.
  if (!options.body) options.body = [] { return metrics().encode(); };
  auto shared = std::make_shared<Shared>();
  // Reads the limit out of options before the next statement moves them away.
  shared->limit = std::make_shared<ConnectionLimit>(options.limits.connections);
  shared->options = std::move(options);
  asio::co_spawn(strand, serve_metrics(acceptor, shared), asio::detached);
  const auto address = from_endpoint(bound);
  log_info(kStartedTarget, {field("listen", address)}, "metrics exporter started");
  return address;
}

}  // namespace qel::observe
