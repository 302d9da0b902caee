#pragma once
// Internals of the test node, shared by its source files only.

#include "qel-platform/coro_warnings.hpp"

#include <gnutls/gnutls.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qel-core/control.hpp"
#include "test_node/test_node.hpp"
#include "test_node/tunnel_frames.hpp"

namespace qel::testnode {

class Connection;
class Http2Server;

namespace detail {

struct NodeCore {
  explicit NodeCore(Config c) : config(std::move(c)), recorder(config.limits) {}
  ~NodeCore();

  ConnectionScript script_for(std::size_t index);
  void post(std::function<void()> fn);  // onto the node's thread; dropped once stopped
  void with_connection(std::size_t index, std::function<void(Connection&)> fn);

  std::weak_ptr<NodeCore> self;
  Config config;
  Recorder recorder;
  std::shared_ptr<const TestCertificates> certificates;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_datum_t ticket_key{nullptr, 0};  // the node hands out session tickets
  std::uint16_t port = 0;

  std::mutex mutex;  // guards scripts, running
  std::vector<ConnectionScript> scripts;
  std::size_t scripts_base = 0;  // first connection the scripts apply to
  bool running = false;

  std::optional<boost::asio::io_context> io;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::thread thread;
  std::map<std::size_t, std::weak_ptr<Connection>> connections;  // node thread only
};

}  // namespace detail

// One accepted TCP connection, from the TLS handshake to the end. Lives on
// the node's thread only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(detail::NodeCore& core, std::size_t index, ConnectionScript script, boost::asio::ip::tcp::socket socket);
  ~Connection();

  boost::asio::awaitable<void> run();

  // Live commands (ConnectionHandle).
  void send_control(const std::vector<core::ControlMessage>& messages);
  void send_datagram(ByteView datagram);
  void send_datagrams(const std::vector<Bytes>& datagrams);
  void send_frame(std::uint8_t kind, ByteView payload);
  void send_raw(ByteView bytes);
  void close_mid_frame();
  void end_stream();
  void abort(std::string reason);

  // From the HTTP/2 server.
  void on_connect_request(ConnectRequest request, std::int32_t stream_id);
  void on_tunnel_bytes(ByteView bytes);
  void send_plain(ByteView bytes);
  void record(const std::function<void(ConnectionRecord&)>& change) { core_.recorder.update(index_, change); }

  std::size_t index() const { return index_; }
  ConnectionHandle handle();

 private:
  enum class Form { None, Http1, Http2 };

  boost::asio::awaitable<bool> read_more();
  void flush();
  void release_output();
  boost::asio::awaitable<void> write_loop();
  void on_plain(ByteView bytes);
  void on_http1_bytes(ByteView bytes);
  void answer_connect(std::int32_t stream_id);
  void answer_connect_held(std::int32_t stream_id);
  void answer_http1();
  void tunnel_write(ByteView bytes);
  void send_control_now(const std::vector<core::ControlMessage>& messages);
  void on_frame(TunnelFrame frame);
  void on_control_bytes(ByteView bytes);
  void on_datagram(Bytes datagram);
  void finish_gracefully();
  void end(std::string reason);

  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size);
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned int ms);

  detail::NodeCore& core_;
  std::size_t index_;
  ConnectionScript script_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  gnutls_session_t session_ = nullptr;

  std::array<std::uint8_t, 65536> read_buf_;
  Bytes tls_in_;
  std::size_t tls_in_read_ = 0;
  Bytes tls_out_;
  bool writing_ = false;
  bool close_after_flush_ = false;
  bool shutdown_after_flush_ = false;
  bool ended_ = false;
  // Output waits for the CONNECT answer (TlsFace::coalesce_connect_answer).
  bool hold_output_ = false;

  Form form_ = Form::None;
  std::unique_ptr<Http2Server> h2_;
  std::string http1_head_;
  bool connect_seen_ = false;
  bool tunnel_open_ = false;  // the CONNECT was answered with 2xx
  std::int32_t connect_stream_ = -1;

  std::array<std::uint8_t, 32> binding_{};
  TunnelFrameParser parser_;
  core::ControlBuffer control_in_;
  std::optional<SessionRole> role_;
  std::size_t frames_sent_ = 0;
};

// The node's HTTP/2 server side over the TLS plaintext of one connection.
class Http2Server {
 public:
  Http2Server(Connection& connection, const ConnectReply& reply);
  ~Http2Server();
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  // Client bytes in; false when the HTTP/2 session failed.
  bool receive(ByteView bytes);
  // Answers the CONNECT on the stream; status 200 opens the tunnel.
  void respond(std::int32_t stream_id, int status, const std::vector<HeaderField>& headers, bool end_stream);
  void reset(std::int32_t stream_id, std::uint32_t code);
  void goaway();
  // Tunnel bytes out as DATA on the CONNECT stream.
  void send_data(ByteView bytes);
  void end_data();
  // Hands whatever nghttp2 has to send to the TLS session.
  void pump();
  bool want_io() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string reason_phrase(int status);
// The datagram with the packet's source and destination swapped, when it is
// a data frame holding an IP packet; otherwise unchanged.
Bytes swap_datagram_addresses(ByteView datagram);

}  // namespace qel::testnode
