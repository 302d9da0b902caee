#include "qel-transport/tls/http2_connect.hpp"

#include "qel-core/http_status.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "qel-core/async/notify.hpp"
#include "qel-core/async/task.hpp"

namespace qel::transport {
namespace asio = boost::asio;
namespace {

constexpr std::size_t kReadChunk = 65536;

// One HTTP/2 connection carrying one CONNECT stream. Everything below runs
// on the tunnel's strand; the mutex keeps the session safe should a caller
// come from elsewhere.
struct H2Conn {
  ~H2Conn() {
    if (session) nghttp2_session_del(session);
  }

  std::mutex mu;
  nghttp2_session* session = nullptr;
  std::shared_ptr<ByteStream> tls;
  std::int32_t stream_id = -1;

  // Response.
  std::optional<int> status;
  bool response_done = false;
  // Connection failure, or the CONNECT stream's reset.
  std::optional<std::string> failure;
  bool stream_closed = false;

  // Received tunnel bytes not yet read.
  Bytes recv_buf;
  std::size_t recv_off = 0;
  bool recv_eof = false;

  // Tunnel bytes waiting for DATA frames.
  Bytes send_buf;
  std::size_t send_off = 0;
  bool send_eof = false;
  // The session has taken the end of the stream: every byte before it is
  // framed and on its way to the socket.
  bool eof_taken = false;
  bool deferred = false;

  // The tunnel byte stream (or the unfinished open) is gone.
  bool released = false;

  core::Notify want_write;  // frames may be ready to send
  core::Notify data_ready;  // for the tunnel's reader
  core::Notify space;       // for the tunnel's writer
  core::Notify response;    // for the open routine

  std::optional<core::JoinHandle<void>> read_task;

  void fail_locked(std::string text) {
    if (!failure) failure = std::move(text);
    wake_all();
  }
  void wake_all() {
    want_write.notify_one();
    data_ready.notify_one();
    space.notify_one();
    response.notify_one();
  }
  std::size_t pending_send() const { return send_buf.size() - send_off; }

  void release() {
    std::lock_guard lock(mu);
    if (released) return;
    released = true;
    if (session) {
      if (stream_id > 0 && !stream_closed) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    }
    want_write.notify_one();
  }
};

H2Conn& conn_of(void* user_data) { return *static_cast<H2Conn*>(user_data); }

// Drops the bytes before `off` once they are at least half the buffer, so a
// buffer that never runs empty does not grow without end.
void compact(Bytes& buf, std::size_t& off) {
  if (off == 0) return;
  if (off == buf.size()) {
    buf.clear();
    off = 0;
  } else if (off >= buf.size() / 2) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
    off = 0;
  }
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  auto& c = conn_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != c.stream_id) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  if (n == ":status") {
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    int s = 0;
    for (char ch : v) s = s * 10 + (ch - '0');
    c.status = s;
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& c = conn_of(user_data);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == c.stream_id && !c.response_done) {
    // An informational answer is followed by the real one.
    if (c.status && *c.status >= 100 && *c.status < 200) {
      c.status.reset();
    } else if (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) {
      c.response_done = true;
      c.response.notify_one();
    }
  }
  if (frame->hd.stream_id == c.stream_id && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
    c.recv_eof = true;
    c.data_ready.notify_one();
  }
  return 0;
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                  void* user_data) {
  auto& c = conn_of(user_data);
  if (stream_id != c.stream_id) return 0;
  compact(c.recv_buf, c.recv_off);
  c.recv_buf.insert(c.recv_buf.end(), data, data + len);
  c.data_ready.notify_one();
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
  auto& c = conn_of(user_data);
  if (stream_id != c.stream_id) return 0;
  c.stream_closed = true;
  if (error_code == NGHTTP2_NO_ERROR || error_code == NGHTTP2_CANCEL) {
    if (!c.response_done && !c.failure) c.failure = "stream closed before the response";
    c.recv_eof = true;
  } else if (!c.failure) {
    c.failure = fmt::format("stream error received: {}", nghttp2_http2_strerror(error_code));
  }
  c.wake_all();
  return 0;
}

ssize_t read_tunnel_data(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  auto& c = conn_of(user_data);
  std::size_t n = std::min(length, c.pending_send());
  if (n > 0) {
    std::memcpy(buf, c.send_buf.data() + c.send_off, n);
    c.send_off += n;
    compact(c.send_buf, c.send_off);
    c.space.notify_one();
    return static_cast<ssize_t>(n);
  }
  if (c.send_eof) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    c.eof_taken = true;
    c.space.notify_one();
    return 0;
  }
  c.deferred = true;
  return NGHTTP2_ERR_DEFERRED;
}

// Frames in: TLS bytes into the session.
asio::awaitable<void> h2_read_loop(std::shared_ptr<H2Conn> c) {
  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    auto n = co_await c->tls->read_some(buf);
    std::lock_guard lock(c->mu);
    if (!n) {
      c->fail_locked(n.error().display());
      co_return;
    }
    if (*n == 0) {
      c->fail_locked("connection closed by the server");
      co_return;
    }
    auto rv = nghttp2_session_mem_recv(c->session, buf.data(), *n);
    if (rv < 0) {
      c->fail_locked(nghttp2_strerror(static_cast<int>(rv)));
      co_return;
    }
    c->want_write.notify_one();
  }
}

// Frames out: whatever the session has to send, onto the TLS stream. Ends
// the connection once the tunnel byte stream is gone.
asio::awaitable<void> h2_write_loop(std::shared_ptr<H2Conn> c) {
  Bytes out;
  for (;;) {
    bool finish = false;
    {
      std::lock_guard lock(c->mu);
      out.clear();
      while (out.size() < kReadChunk) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(c->session, &data);
        if (n < 0) {
          c->fail_locked(nghttp2_strerror(static_cast<int>(n)));
          break;
        }
        if (n == 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (out.empty())
        finish = c->failure.has_value() || c->released ||
                 (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session));
    }
    if (!out.empty()) {
      auto w = co_await c->tls->write(out);
      if (!w) {
        std::lock_guard lock(c->mu);
        c->fail_locked(w.error().display());
        finish = true;
      } else {
        continue;
      }
    }
    if (finish) break;
    co_await c->want_write.notified();
  }
  bool released;
  {
    std::lock_guard lock(c->mu);
    released = c->released;
  }
  if (released) co_await c->tls->shutdown();
  if (c->read_task) c->read_task->abort();
}

class Http2TunnelStream final : public ByteStream {
 public:
  explicit Http2TunnelStream(std::shared_ptr<H2Conn> c) : c_(std::move(c)) {}
  ~Http2TunnelStream() override { c_->release(); }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    for (;;) {
      {
        std::lock_guard lock(c_->mu);
        std::size_t have = c_->recv_buf.size() - c_->recv_off;
        if (have > 0) {
          std::size_t n = std::min(have, buffer.size());
          std::memcpy(buffer.data(), c_->recv_buf.data() + c_->recv_off, n);
          c_->recv_off += n;
          // Hand the bytes back to flow control as they are read.
          nghttp2_session_consume(c_->session, c_->stream_id, n);
          c_->want_write.notify_one();
          co_return n;
        }
        if (c_->recv_eof) co_return std::size_t{0};
        if (c_->failure) co_return io_fail(*c_->failure);
      }
      co_await c_->data_ready.notified();
    }
  }

  asio::awaitable<Result<void>> write(ByteView data) override {
    while (!data.empty()) {
      {
        std::lock_guard lock(c_->mu);
        if (c_->failure) co_return io_fail(*c_->failure);
        if (c_->stream_closed || c_->send_eof) co_return io_fail("stream closed");
        std::size_t room = kH2StreamSendBuffer - std::min(kH2StreamSendBuffer, c_->pending_send());
        if (room > 0) {
          std::size_t n = std::min(room, data.size());
          c_->send_buf.insert(c_->send_buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
          data = data.subspan(n);
          resume_locked();
          continue;
        }
      }
      co_await c_->space.notified();
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }

  // Returns once the session has framed the last bytes: the owner may drop
  // the stream right after, and a reset must not overtake them.
  asio::awaitable<Result<void>> shutdown() override {
    for (;;) {
      {
        std::lock_guard lock(c_->mu);
        if (!c_->send_eof && !c_->stream_closed) {
          c_->send_eof = true;
          resume_locked();
        }
        if (c_->eof_taken || c_->stream_closed || c_->released) co_return Result<void>{};
        if (c_->failure) co_return io_fail(*c_->failure);
      }
      co_await c_->space.notified();
    }
  }

 private:
  void resume_locked() {
    if (c_->deferred) {
      c_->deferred = false;
      nghttp2_session_resume_data(c_->session, c_->stream_id);
    }
    c_->want_write.notify_one();
  }
  std::shared_ptr<H2Conn> c_;
};

// Releases the connection unless the open routine handed the stream on.
struct OpenGuard {
  std::shared_ptr<H2Conn> c;
  bool keep = false;
  ~OpenGuard() {
    if (!keep && c) c->release();
  }
};

bool valid_header_value(std::string_view v) {
  for (unsigned char ch : v)
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
  return true;
}

bool valid_authority(std::string_view a) {
  if (a.empty()) return false;
  for (unsigned char ch : a)
    if (ch <= 0x20 || ch >= 0x7f || ch == '/' || ch == '?' || ch == '#' || ch == '@') return false;
  return true;
}

}  // namespace


asio::awaitable<Result<std::shared_ptr<ByteStream>>> open_http2_tunnel(asio::any_io_executor ex,
                                                                     std::shared_ptr<ByteStream> tls,
                                                                     std::string authority) {
  auto c = std::make_shared<H2Conn>();
  c->tls = std::move(tls);
  OpenGuard guard{c};

  // 1. The client with its settings.
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Received bytes go back to flow control when the tunnel reads them.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, 100);
  int rv = nghttp2_session_client_new2(&c->session, cbs, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) co_return io_fail(nghttp2_strerror(rv));

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2StreamWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kH2MaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kH2MaxHeaderListSize},
  };
  rv = nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0) rv = nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
  if (rv != 0) co_return io_fail(nghttp2_strerror(rv));

  // 2. Preface, SETTINGS and the connection window, written before anything
  // else; the server's SETTINGS are not awaited.
  {
    Bytes preface;
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(c->session, &data);
      if (n < 0) co_return io_fail(nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      preface.insert(preface.end(), data, data + n);
    }
    auto w = co_await c->tls->write(preface);
    if (!w) co_return std::unexpected(std::move(w.error()));
  }

  // 3. The connection's tasks, detached.
  c->read_task = core::spawn(ex, h2_read_loop(c));
  core::spawn(ex, h2_write_loop(c));

  // 4. The request: authority form, "host" repeating it, no body.
  if (!valid_authority(authority)) co_return io_fail(fmt::format("invalid authority: {}", authority));
  if (!valid_header_value(authority)) co_return io_fail("invalid header value");
  static constexpr std::string_view kMethod = ":method", kConnect = "CONNECT", kAuthority = ":authority",
                                    kHost = "host";
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nghttp2_nv headers[] = {nv(kMethod, kConnect), nv(kAuthority, authority), nv(kHost, authority)};
  nghttp2_data_provider provider{};
  provider.read_callback = read_tunnel_data;

  // 5. Send it and wait for the response head.
  {
    std::lock_guard lock(c->mu);
    if (c->failure) co_return io_fail(*c->failure);
    auto id = nghttp2_submit_request(c->session, nullptr, headers, std::size(headers), &provider, nullptr);
    if (id < 0) co_return io_fail(nghttp2_strerror(id));
    c->stream_id = id;
    c->want_write.notify_one();
  }
  for (;;) {
    {
      std::lock_guard lock(c->mu);
      if (c->response_done) break;
      if (c->failure) co_return io_fail(*c->failure);
    }
    co_await c->response.notified();
  }

  // 6. Exactly 200.
  int status = *c->status;
  if (status != 200) {
    co_return io_fail(fmt::format("HTTP/2 CONNECT returned {:03} {}", status, core::reason_phrase(status)));
  }

  // 7. The CONNECT stream is the tunnel's byte stream.
  guard.keep = true;
  co_return std::make_shared<Http2TunnelStream>(c);
}

}  // namespace qel::transport
