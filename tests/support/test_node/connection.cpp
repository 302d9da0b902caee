/*
 * Plays the server side of one client connection: TLS handshake, CONNECT request, scripted answer,
 * then a tunnel of control, datagram and close frames. Incoming bytes pass from the socket through
 * a memory buffer into GnuTLS, and the decrypted data goes to the HTTP/2 server, the HTTP/1.1 head
 * parser or the tunnel parser. Outgoing data is encrypted into a second buffer, which a single
 * write loop drains. The script can bend this path with delays, split frames or early closes, and
 * what happens is noted in a record for the test to inspect.
 */
#include "test_node/node_internal.hpp"  // first: coroutine warning settings

#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "qel-core/protocol_constants.hpp"
#include "qel-core/text.hpp"

namespace qel::testnode {

namespace asio = boost::asio;
using namespace qel::core;

namespace {

// Makes an awaited socket call yield its error code as a value instead of throwing, so a lost
// connection is an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// TLS allows at most 16384 plaintext bytes in one record.
constexpr std::size_t kRecordChunk = 16384;
constexpr std::uint8_t kUnknownFrameKind = 7;
constexpr std::size_t kOversizeHead = 17000;

std::string version_name(gnutls_protocol_t v) {
  switch (v) {
    case GNUTLS_TLS1_3:
      return "TLS1.3";
    case GNUTLS_TLS1_2:
      return "TLS1.2";
    default:
      return fmt::format("version {}", static_cast<int>(v));
  }
}

// Where the client's request differs from a classic CONNECT naming only
// the authority, with "host" repeating it.
void check_connect(ConnectRequest& r) {
  // Differences are collected rather than stopping at the first, and an empty list is what makes
  // the request sound. HTTP/2 requests must have their pseudo-headers copied into the named
  // members before this runs.
  auto& v = r.violations;
  if (r.method != "CONNECT") v.push_back(fmt::format("method is {:?}, not CONNECT", r.method));
  if (r.authority.empty()) v.push_back("no authority");
  // A classic HTTP/2 CONNECT leaves out :scheme and :path; :protocol belongs to the extended form.
  if (r.scheme) v.push_back(":scheme present");
  if (r.path) v.push_back(":path present");
  if (r.protocol) v.push_back(":protocol present");
  // The comparison is exact: authority "node:443" with host "node" counts as a difference.
  if (!r.host)
    v.push_back("no host header");
  else if (*r.host != r.authority)
    v.push_back(fmt::format("host {:?} differs from authority {:?}", *r.host, r.authority));
  if (r.end_stream) v.push_back("request ended the stream");
  for (const auto& f : r.fields) {
    // Names match by case, so "HOST" is reported as unexpected and, as it never fills the host
    // member, as missing too.
    const bool known = f.name == ":method" || f.name == ":authority" || f.name == ":scheme" || f.name == ":path" ||
                       f.name == ":protocol" || f.name == "host" || f.name == "Host";
    if (!known) v.push_back(fmt::format("unexpected field {:?}", f.name));
  }
}

}  // namespace

// A status outside the list still gets a phrase: 418 gives "HTTP/1.1 418 Status".
std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The timer takes its executor from the member socket_, since the parameter has been moved from by
// then.
Connection::Connection(detail::NodeCore& core, std::size_t index, ConnectionScript script, asio::ip::tcp::socket socket)
    : core_(core), index_(index), script_(std::move(script)), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

Connection::~Connection() {
  // A connection whose handshake is stalled by the script never creates a session.
  if (session_) gnutls_deinit(session_);
}

ConnectionHandle Connection::handle() {
  return ConnectionHandle(core_.self, index_);
}

// ---- TLS over the socket ------------------------------------------------------
// GnuTLS reads from and writes to memory here; the socket I/O is ours, so
// the whole connection runs on one thread without blocking.

ssize_t Connection::push(gnutls_transport_ptr_t p, const void* data, size_t size) {
  // Accepts the whole block and never reports a full buffer. Nothing reaches the socket until
  // flush runs.
  auto* self = static_cast<Connection*>(p);
  auto* bytes = static_cast<const std::uint8_t*>(data);
  self->tls_out_.insert(self->tls_out_.end(), bytes, bytes + size);
  return static_cast<ssize_t>(size);
}

ssize_t Connection::pull(gnutls_transport_ptr_t p, void* data, size_t size) {
  auto* self = static_cast<Connection*>(p);
  const std::size_t available = self->tls_in_.size() - self->tls_in_read_;
  if (available == 0) {
    // Reports "would block" so that GnuTLS returns GNUTLS_E_AGAIN and run can await more input.
    // Returning 0 would look like the end of the stream.
    gnutls_transport_set_errno(self->session_, EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(available, size);
  std::memcpy(data, self->tls_in_.data() + self->tls_in_read_, n);
  self->tls_in_read_ += n;
  // A partial read moves the cursor instead of shifting the buffer. With 100 bytes held, a read of
  // 5 leaves the cursor at 5, and a read of the other 95 empties the buffer and resets it.
  if (self->tls_in_read_ == self->tls_in_.size()) {
    self->tls_in_.clear();
    self->tls_in_read_ = 0;
  }
  return static_cast<ssize_t>(n);
}

int Connection::pull_timeout(gnutls_transport_ptr_t p, unsigned int) {
  auto* self = static_cast<Connection*>(p);
  // Answers at once without waiting: 1 when unread bytes are held, 0 as for a timeout.
  return self->tls_in_.size() > self->tls_in_read_ ? 1 : 0;
}

asio::awaitable<bool> Connection::read_more() {
  // False means the peer closed, the read failed or the node closed the socket. New bytes are
  // appended because GnuTLS may not have taken the earlier ones yet.
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buf_), kTuple);
  if (ec || n == 0) co_return false;
  tls_in_.insert(tls_in_.end(), read_buf_.begin(), read_buf_.begin() + static_cast<std::ptrdiff_t>(n));
  co_return true;
}

void Connection::flush() {
  // One write loop runs at a time, and it picks up bytes added meanwhile. Held output waits for
  // release_output, unless the connection has ended, when the last bytes must still go out.
  if (writing_ || (hold_output_ && !ended_)) return;
  // A requested close or shutdown happens here, once the queue is empty, so it cannot cut off
  // queued data. Close wins over shutdown.
  if (tls_out_.empty()) {
    boost::system::error_code ignored;
    if (close_after_flush_) socket_.close(ignored);
    else if (shutdown_after_flush_) socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    return;
  }
  // Set before the coroutine starts, so that another flush in between does not start a second
  // loop. The captured pointer keeps the connection alive while it writes.
  writing_ = true;
  asio::co_spawn(socket_.get_executor(), [self = shared_from_this()]() { return self->write_loop(); }, asio::detached);
}

void Connection::release_output() {
  // Ends the hold that run may set after a TLS 1.3 handshake. Each way of handling the CONNECT has
  // to reach this, or the session tickets and the answer would stay queued.
  hold_output_ = false;
  flush();
}

asio::awaitable<void> Connection::write_loop() {
  Bytes out;
  while (!tls_out_.empty() && socket_.is_open()) {
    out.clear();
    // The swap gives the pending write a buffer that stays put while push appends to a fresh one;
    // the loop then takes that one in turn.
    std::swap(out, tls_out_);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), kTuple);
    (void)n;
    // Queued bytes are dropped as they can no longer be delivered. With writing_ still true, end
    // only asks for the close, and the flush below carries it out.
    if (ec) {
      tls_out_.clear();
      end(fmt::format("write failed: {}", ec.message()));
      break;
    }
  }
  writing_ = false;
  flush();  // closes or shuts down when asked, now that everything is out
}

void Connection::send_plain(ByteView bytes) {
  if (!session_ || ended_) return;
  // Splits into records: 40000 bytes go as 16384, 16384 and 7232. The span advances by what GnuTLS
  // reports as taken.
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kRecordChunk);
    const ssize_t rc = gnutls_record_send(session_, bytes.data(), n);
    if (rc < 0) {
      end(fmt::format("tls send: {}", gnutls_strerror(static_cast<int>(rc))));
      return;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(rc));
  }
  flush();
}

asio::awaitable<void> Connection::run() {
  // Keeps the connection alive until this coroutine returns, whoever else lets go of it.
  auto self = shared_from_this();
  const TlsFace& face = core_.config.tls;
  {
    boost::system::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  // Reads and discards without ever answering, so the client's handshake hangs until the client
  // gives up.
  if (face.stall_handshake) {
    while (co_await read_more()) tls_in_.clear();
    end("closed by client during handshake");
    co_return;
  }

  // Non-blocking mode makes GnuTLS return when input runs out. Automatic tickets are off because
  // they are sent by hand after the handshake.
  gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_AUTO_SEND_TICKET);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, core_.credentials);
  // Exactly one TLS version is enabled, so a client without it fails the handshake.
  const char* priority = face.version == TlsVersion::Tls13 ? "NORMAL:-VERS-ALL:+VERS-TLS1.3"
                                                           : "NORMAL:-VERS-ALL:+VERS-TLS1.2";
  gnutls_priority_set_direct(session_, priority, nullptr);
  std::vector<gnutls_datum_t> alpn;
  for (const auto& p : face.alpn)
    alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  if (!alpn.empty())
    gnutls_alpn_set_protocols(session_, alpn.data(), static_cast<unsigned>(alpn.size()), GNUTLS_ALPN_SERVER_PRECEDENCE);
  // The ticket key belongs to the node, not to this connection, so a ticket issued here can be
  // presented on a later one.
  gnutls_session_ticket_enable_server(session_, &core_.ticket_key);
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_push_function(session_, &Connection::push);
  gnutls_transport_set_pull_function(session_, &Connection::pull);
  gnutls_transport_set_pull_timeout_function(session_, &Connection::pull_timeout);
  // Zero turns off GnuTLS's own handshake timeout; waiting is done in read_more.
  gnutls_handshake_set_timeout(session_, 0);

  for (;;) {
    const int rc = gnutls_handshake(session_);
    if (rc == GNUTLS_E_SUCCESS) {
      // Two session tickets after a TLS 1.3 handshake, as servers send them
      // whatever the client offered (the TLS 1.2 ones are in the handshake).
      if (gnutls_protocol_get_version(session_) == GNUTLS_TLS1_3) {
        // Set before the flush below, which then leaves the tickets queued so they can go out
        // together with the CONNECT answer.
        hold_output_ = face.coalesce_connect_answer;
        gnutls_session_ticket_send(session_, 2, 0);
      }
      flush();
      break;
    }
    // Our handshake messages must go out before waiting for the reply, or both sides would wait
    // for each other.
    flush();
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(rc)) {
      if (!(co_await read_more())) {
        end("closed by client during handshake");
        co_return;
      }
      continue;
    }
    end(fmt::format("tls handshake: {}", gnutls_strerror(rc)));
    co_return;
  }

  // What the handshake gave.
  std::string alpn_selected;
  // Stays empty when no protocol was agreed, and the connection then speaks HTTP/1.1.
  if (gnutls_datum_t p{}; gnutls_alpn_get_selected_protocol(session_, &p) == 0)
    alpn_selected.assign(reinterpret_cast<const char*>(p.data), p.size);
  std::string sni;
  {
    char name[256];
    size_t len = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(session_, name, &len, &type, 0) == 0) sni.assign(name, len);
  }
  // Both ends can derive the same bytes from this TLS session, which ties the login inside the
  // tunnel to it. The role is created afterwards because it takes the finished value.
  const auto& label = protocol::kChannelBindingExporterLabel;
  gnutls_prf_rfc5705(session_, label.size(), label.data(), 0, nullptr, binding_.size(),
                     reinterpret_cast<char*>(binding_.data()));
  const std::string version = version_name(gnutls_protocol_get_version(session_));
  record([&](ConnectionRecord& r) {
    r.tls_established = true;
    r.alpn = alpn_selected;
    r.sni = sni;
    r.tls_version = version;
    r.channel_binding = binding_;
  });
  role_.emplace(script_.session, binding_);
  if (alpn_selected == "h2") {
    form_ = Form::Http2;
    h2_ = std::make_unique<Http2Server>(*this, script_.connect);
    h2_->pump();
  } else {
    form_ = Form::Http1;
  }

  std::array<std::uint8_t, 65536> plain;
  for (;;) {
    const ssize_t rc = gnutls_record_recv(session_, plain.data(), plain.size());
    if (rc > 0) {
      on_plain(ByteView(plain.data(), static_cast<std::size_t>(rc)));
      // Handling the data may have ended the connection, so this is checked before reading again.
      if (ended_) co_return;
      continue;
    }
    // Zero is the client's close_notify, an orderly end; a bare TCP close shows up as a failed
    // read_more below.
    if (rc == 0) {
      end("closed by client");
      co_return;
    }
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      // Sends anything GnuTLS queued while reading before the coroutine waits.
      flush();
      if (!(co_await read_more())) {
        // If the connection was already ended elsewhere, end keeps the earlier reason and this one
        // is ignored.
        end(socket_.is_open() ? "tcp closed by client" : "closed by node");
        co_return;
      }
      continue;
    }
    if (!gnutls_error_is_fatal(static_cast<int>(rc))) continue;
    end(fmt::format("tls: {}", gnutls_strerror(static_cast<int>(rc))));
    co_return;
  }
}

void Connection::end(std::string reason) {
  // The first reason stands; later calls do nothing.
  if (ended_) return;
  ended_ = true;
  boost::system::error_code ignored;
  timer_.cancel();
  // Closing during a write would cut it short, so the write loop closes the socket when it
  // finishes.
  if (!writing_) socket_.close(ignored);
  else close_after_flush_ = true;
  record([&](ConnectionRecord& r) {
    r.ended = true;
    r.end_reason = std::move(reason);
  });
}

// ---- CONNECT ----------------------------------------------------------------

void Connection::on_plain(ByteView bytes) {
  if (form_ == Form::Http2) {
    if (!h2_->receive(bytes)) end("http/2 session failed");
  } else if (connect_seen_) {
    on_tunnel_bytes(bytes);
  } else {
    on_http1_bytes(bytes);
  }
}

void Connection::on_http1_bytes(ByteView bytes) {
  // The head may arrive in pieces, so it is gathered until the blank line. One that grows past
  // 65536 bytes without it ends the connection.
  http1_head_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto end_of_head = http1_head_.find("\r\n\r\n");
  if (end_of_head == std::string::npos) {
    if (http1_head_.size() > 65536) end("request head too large");
    return;
  }
  // From here on, incoming bytes belong to the tunnel. Bytes that came in behind the head are
  // saved before the head is cut to its own length.
  connect_seen_ = true;
  const std::string rest = http1_head_.substr(end_of_head + 4);
  http1_head_.resize(end_of_head + 4);

  ConnectRequest request;
  request.form = ConnectForm::Http1;
  request.raw_head = http1_head_;
  std::size_t line_end = http1_head_.find("\r\n");
  const std::string request_line = http1_head_.substr(0, line_end);
  {
    // Splits at the first and last space: "CONNECT node:443 HTTP/1.1" gives method "CONNECT" and
    // authority "node:443". Extra spaces stay in the authority, and a line with fewer than two
    // spaces is a violation.
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 != std::string::npos && sp2 > sp1) {
      request.method = request_line.substr(0, sp1);
      request.authority = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      if (request_line.substr(sp2 + 1) != "HTTP/1.1")
        request.violations.push_back(fmt::format("request line {:?}", request_line));
    } else {
      request.violations.push_back(fmt::format("request line {:?}", request_line));
    }
  }
  std::size_t pos = line_end + 2;
  // The blank line begins with the last header's own line break, so the loop stops right after
  // that header. Without headers it does not run.
  while (pos < end_of_head) {
    const std::size_t next = http1_head_.find("\r\n", pos);
    const std::string line = http1_head_.substr(pos, next - pos);
    pos = next + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      request.violations.push_back(fmt::format("header line {:?}", line));
      continue;
    }
    // Splitting at the first colon keeps a port in the value: "Host: node:443" gives "node:443".
    // Leading blanks go; trailing ones stay.
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    request.fields.push_back({line.substr(0, colon), value});
    if (line.substr(0, colon) == "Host" || line.substr(0, colon) == "host") request.host = value;
  }
  check_connect(request);
  on_connect_request(std::move(request), 0);
  // The client may send tunnel data without waiting for the answer, so it is handled once the
  // request has been.
  if (!rest.empty()) on_tunnel_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
}

void Connection::on_connect_request(ConnectRequest request, std::int32_t stream_id) {
  // HTTP/2 delivers everything as fields, so they are spread into members before the check. The
  // HTTP/1.1 parser has already done both.
  if (request.form == ConnectForm::Http2) {
    for (const auto& f : request.fields) {
      if (f.name == ":method") request.method = f.value;
      else if (f.name == ":authority") request.authority = f.value;
      else if (f.name == ":scheme") request.scheme = f.value;
      else if (f.name == ":path") request.path = f.value;
      else if (f.name == ":protocol") request.protocol = f.value;
      else if (f.name == "host") request.host = f.value;
    }
    check_connect(request);
  }
  // Read before the request is moved into the record.
  const bool sound = request.violations.empty();
  record([&](ConnectionRecord& r) { r.connect = std::move(request); });
  connect_stream_ = stream_id;
  const ConnectReply& reply = script_.connect;
  if (!sound) {
    // A faulty request is refused loudly so the client test cannot pass by accident.
    if (h2_) h2_->respond(stream_id, 400, {}, true);
    else send_plain(ByteView(reinterpret_cast<const std::uint8_t*>("HTTP/1.1 400 Bad Request\r\n\r\n"), 28));
    record([](ConnectionRecord& r) { r.answered_status = 400; });
    release_output();
    return;
  }
  if (reply.never_answer) {
    // The session tickets still reach the client, which then waits for an answer that does not
    // come.
    release_output();
    return;
  }
  if (reply.delay.count() > 0) {
    timer_.expires_after(reply.delay);
    // Ending the connection cancels the timer, but the handler may already be queued with no
    // error, hence the second check. Held output stays held during the delay.
    timer_.async_wait([self = shared_from_this(), stream_id](boost::system::error_code ec) {
      if (!ec && !self->ended_) self->answer_connect(stream_id);
    });
    return;
  }
  answer_connect(stream_id);
}

void Connection::answer_connect(std::int32_t stream_id) {
  // Kept as a wrapper so that each early return in the held part is still followed by the release.
  answer_connect_held(stream_id);
  release_output();
}

void Connection::answer_connect_held(std::int32_t stream_id) {
  const ConnectReply& reply = script_.connect;
  // The script's choices are tried in order: close, then for HTTP/2 GOAWAY, then stream reset, and
  // last a normal response.
  if (reply.close_instead) {
    finish_gracefully();
    return;
  }
  if (h2_) {
    if (reply.goaway) {
      h2_->goaway();
      return;
    }
    if (reply.reset) {
      h2_->reset(stream_id, *reply.reset);
      return;
    }
    h2_->respond(stream_id, reply.status, reply.headers, reply.end_stream);
    // With any status outside 2xx the tunnel stays shut and tunnel_write drops what it is given.
    tunnel_open_ = reply.status >= 200 && reply.status < 300;
    record([&](ConnectionRecord& r) { r.answered_status = reply.status; });
    return;
  }
  answer_http1();
}

void Connection::answer_http1() {
  const ConnectReply& reply = script_.connect;
  const char* eol = reply.bare_lf ? "\n" : "\r\n";
  // A scripted status line replaces the first line whole, but the numeric status still decides
  // whether the tunnel opens.
  std::string head = reply.status_line.value_or(fmt::format("HTTP/1.1 {} {}", reply.status, reason_phrase(reply.status)));
  head += eol;
  for (const auto& h : reply.headers) head += fmt::format("{}: {}{}", h.name, h.value, eol);
  // No blank line is added, so this head never ends. From "HTTP/1.1 200 OK" with CRLF, 17 bytes,
  // and no other headers, 151 padding lines of 113 bytes bring it to 17080.
  if (reply.oversize_head) {
    while (head.size() < kOversizeHead) head += fmt::format("X-Padding: {}{}", std::string(100, 'p'), eol);
  } else {
    head += eol;
  }
  Bytes bytes(head.begin(), head.end());
  // Joined to the head, so the client has to separate tunnel bytes from the end of the answer
  // itself.
  bytes.insert(bytes.end(), reply.after_head.begin(), reply.after_head.end());
  if (reply.dribble) {
    // Each byte becomes a TLS record of its own, so the client has to assemble the head from tiny
    // reads.
    for (std::size_t i = 0; i < bytes.size() && !ended_; ++i) send_plain(ByteView(&bytes[i], 1));
  } else {
    send_plain(bytes);
  }
  tunnel_open_ = !reply.oversize_head && reply.status >= 200 && reply.status < 300;
  record([&](ConnectionRecord& r) { r.answered_status = reply.status; });
}

// ---- tunnel stream ----------------------------------------------------------

void Connection::tunnel_write(ByteView bytes) {
  // Nothing goes out on the tunnel before the CONNECT was answered with 2xx.
  if (ended_ || !tunnel_open_) return;
  if (h2_) h2_->send_data(bytes);
  else send_plain(bytes);
}

void Connection::send_raw(ByteView bytes) { tunnel_write(bytes); }

void Connection::send_frame(std::uint8_t kind, ByteView payload) {
  if (ended_) return;
  const StreamScript& s = script_.stream;
  Bytes out;
  // With a limit of 2, two frames go out whole and the third is cut. A 10-byte payload leaves as
  // the header and 5 bytes, and then the connection is aborted.
  if (s.close_mid_frame_after && frames_sent_ >= *s.close_mid_frame_after) {
    append_tunnel_frame(kind, payload, out);
    out.resize(kTunnelFrameHeader + std::max<std::size_t>(1, payload.size()) / 2);
    tunnel_write(out);
    abort("node closed mid-frame");
    return;
  }
  if (s.unknown_frames) {
    const std::uint8_t filler[] = {0xde, 0xad};
    // The extra frame goes just ahead of the real one in the same write and does not count in
    // frames_sent_.
    append_tunnel_frame(kUnknownFrameKind, filler, out);
  }
  append_tunnel_frame(kind, payload, out);
  ++frames_sent_;
  tunnel_write(out);
}

void Connection::send_control(const std::vector<ControlMessage>& messages) { send_control_now(messages); }

void Connection::send_control_now(const std::vector<ControlMessage>& messages) {
  if (messages.empty() || ended_) return;
  const StreamScript& s = script_.stream;
  // Zero means no deliberate split; a larger setting is capped at the biggest payload a frame can
  // carry.
  const std::size_t chunk = s.control_split > 0 ? std::min(s.control_split, kTunnelFrameMaxPayload)
                                                : kTunnelFrameMaxPayload;
  // With a chunk of 4, a 10-byte message goes as frames of 4, 4 and 2, which the client must join
  // again.
  auto send_chunked = [&](const Bytes& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
      send_frame(kTunnelFrameControl, ByteView(bytes).subspan(at, std::min(chunk, bytes.size() - at)));
  };
  Bytes packed;
  for (const auto& m : messages) {
    Bytes encoded;
    encode_control(m, encoded);
    // Packing ignores message borders. Messages of 6 and 5 bytes with a chunk of 8 go as 8 and 3
    // when packed, or as 6 and 5 when not.
    if (s.pack_control) packed.insert(packed.end(), encoded.begin(), encoded.end());
    else send_chunked(encoded);
  }
  if (s.pack_control) send_chunked(packed);
  record([&](ConnectionRecord& r) { r.sent_control.insert(r.sent_control.end(), messages.begin(), messages.end()); });
}

void Connection::on_tunnel_bytes(ByteView bytes) {
  record([&](ConnectionRecord& r) {
    // The inner minimum keeps the unsigned subtraction from wrapping once the limit is reached.
    // With a limit of 100 and 90 bytes held, 10 more are kept, while the parser still gets
    // everything.
    const std::size_t room = core_.recorder.limits().tunnel_bytes - std::min(core_.recorder.limits().tunnel_bytes,
                                                                             r.tunnel_bytes.size());
    const std::size_t n = std::min(room, bytes.size());
    r.tunnel_bytes.insert(r.tunnel_bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  });
  parser_.feed(bytes);
  // A read may hold several frames or part of one; the parser keeps the remainder. A frame can end
  // the connection, and the rest are then left alone.
  while (!ended_) {
    auto frame = parser_.next();
    if (!frame) break;
    on_frame(std::move(*frame));
  }
}

void Connection::on_frame(TunnelFrame frame) {
  record([&](ConnectionRecord& r) {
    // Noted before the payload is moved away below.
    if (r.frames.size() < core_.recorder.limits().frames) r.frames.emplace_back(frame.kind, frame.payload.size());
  });
  switch (frame.kind) {
    case kTunnelFrameControl:
      on_control_bytes(frame.payload);
      break;
    case kTunnelFrameDatagram:
      on_datagram(std::move(frame.payload));
      break;
    case kTunnelFrameClose:
      if (auto close = parse_tunnel_close(frame.payload)) {
        record([&](ConnectionRecord& r) {
          r.close_frame = CLOSE{CloseCode::from_wire(close->code), close->reason};
        });
      }
      break;
    default:
      break;  // unknown kinds are skipped
  }
}

void Connection::on_control_bytes(ByteView bytes) {
  // A message may span frames, so its bytes are gathered here until it can be decoded.
  control_in_.append(bytes);
  for (;;) {
    auto decoded = decode_control(control_in_, kControlBodyCap);
    // A decoding error is recorded for the test and does not end the connection.
    if (!decoded) {
      const std::string text = decoded.error().display();
      record([&](ConnectionRecord& r) { r.control_errors.push_back(text); });
      // A frame-level error consumes nothing; the stream cannot recover.
      if (std::holds_alternative<ControlDecodeError::TooLarge>(decoded.error().value)) control_in_.clear();
      continue;
    }
    // No error but no message either: the rest has to come in a later frame.
    if (!*decoded) return;
    ControlMessage message = std::move(**decoded);
    record([&](ConnectionRecord& r) {
      if (r.control.size() < core_.recorder.limits().control) r.control.push_back(message);
      // The first HELLO is kept even when the list of control messages is full.
      if (auto* hello = std::get_if<HELLO>(&message); hello && !r.client_hello) r.client_hello = *hello;
    });
    if (core_.config.on_control) core_.config.on_control(handle(), message);
    SessionRole::Output out = role_->on_message(message);
    if (out.auth || out.session_id) {
      record([&](ConnectionRecord& r) {
        if (out.auth) r.auth.push_back(*out.auth);
        if (out.session_id) r.session_id = out.session_id;
      });
    }
    // The reply goes out before on_established runs, so whatever that callback sends comes after
    // it. The session id is already in the record by then.
    send_control_now(out.send);
    if (out.session_id && core_.config.on_established) core_.config.on_established(handle());
    // The close frame is queued before the shutdown, since nothing can follow close_notify.
    if (out.end && script_.session.end_after_close) {
      send_frame(kTunnelFrameClose, tunnel_close_payload(out.end->wire(), ""));
      finish_gracefully();
      return;
    }
    // Sending or a callback may have ended the connection.
    if (ended_) return;
  }
}

void Connection::on_datagram(Bytes datagram) {
  record([&](ConnectionRecord& r) {
    ++r.datagram_count;
    r.datagram_bytes += datagram.size();
    if (r.datagrams.size() < core_.recorder.limits().datagrams) r.datagrams.push_back(datagram);
  });
  // A callback takes the datagram over completely, and the scripted echo is skipped.
  if (core_.config.on_datagram) {
    core_.config.on_datagram(handle(), std::move(datagram));
    return;
  }
  switch (script_.stream.echo) {
    case EchoMode::Off:
      break;
    case EchoMode::Raw:
      send_frame(kTunnelFrameDatagram, datagram);
      break;
    case EchoMode::SwapAddresses:
      send_frame(kTunnelFrameDatagram, swap_datagram_addresses(datagram));
      break;
  }
}

void Connection::send_datagram(ByteView datagram) { send_frame(kTunnelFrameDatagram, datagram); }

void Connection::send_datagrams(const std::vector<Bytes>& datagrams) {
  const StreamScript& s = script_.stream;
  // Cut frames and filler frames are made in send_frame, so those scripts need the datagrams sent
  // one by one.
  if (s.close_mid_frame_after || s.unknown_frames) {
    for (const auto& d : datagrams) send_datagram(d);
    return;
  }
  if (ended_) return;
  // One write, so that TLS packs them into as few records as it can.
  Bytes out;
  for (const auto& d : datagrams) append_tunnel_frame(kTunnelFrameDatagram, d, out);
  // Keeps the count in step with send_frame, which this path bypasses.
  frames_sent_ += datagrams.size();
  tunnel_write(out);
}

void Connection::close_mid_frame() {
  const std::uint8_t payload[] = {0, 1, 2, 3, 4, 5, 6, 7};
  Bytes out;
  append_tunnel_frame(kTunnelFrameDatagram, payload, out);
  // The frame is built with 8 payload bytes but sent with 3, leaving the client waiting for the
  // other 5.
  out.resize(kTunnelFrameHeader + 3);
  tunnel_write(out);
  abort("node closed mid-frame");
}

void Connection::end_stream() {
  if (ended_) return;
  // HTTP/2 ends just the stream and keeps the connection; HTTP/1.1 has nothing smaller to end than
  // the connection.
  if (h2_) h2_->end_data();
  else finish_gracefully();
}

// TLS close_notify, then FIN once everything is written; reading goes on
// until the client closes too.
void Connection::finish_gracefully() {
  if (ended_ || !session_) return;
  if (h2_) {
    // These frames have to be queued before close_notify, after which no more data can be sent.
    h2_->end_data();
    h2_->goaway();
  }
  // SHUT_WR sends our close_notify without waiting for the client's; run goes on reading for that.
  gnutls_bye(session_, GNUTLS_SHUT_WR);
  shutdown_after_flush_ = true;
  flush();
}

void Connection::abort(std::string reason) {
  if (ended_) return;
  if (writing_ || !tls_out_.empty()) {
    // What is already queued (a half frame, say) still goes out first.
    close_after_flush_ = true;
    // Set before the flush because it also lifts a hold on output. Calling end here instead could
    // close the socket with bytes still queued.
    ended_ = true;
    timer_.cancel();
    flush();
    record([&](ConnectionRecord& r) {
      r.ended = true;
      r.end_reason = std::move(reason);
    });
    return;
  }
  end(std::move(reason));
}

}  // namespace qel::testnode
