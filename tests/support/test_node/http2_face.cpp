/*
 * Runs the server side of HTTP/2 for one connection on top of an nghttp2 session. Received bytes
 * go into receive(), whose callbacks record frames, gather request headers and pass tunnel data to
 * the Connection. Answers and tunnel bytes are only queued in the session or in a buffer; pump()
 * then collects what nghttp2 wants to send and hands it to the Connection. One stream at a time is
 * the tunnel, and outgoing data flows on it once respond() has opened it with a 2xx status.
 */
#include <nghttp2/nghttp2.h>

#include <cstring>

#include "test_node/node_internal.hpp"

namespace qel::testnode {

struct Http2Server::Impl {
  Connection& connection;
  nghttp2_session* session = nullptr;
  // Per CONNECT stream: the request being received, and tunnel bytes queued.
  std::map<std::int32_t, ConnectRequest> requests;
  // Negative means no tunnel yet. The first complete request claims it, and a 2xx answer sets it
  // to the answered stream.
  std::int32_t tunnel_stream = -1;
  Bytes out;
  // Bytes of out before this offset have already been given to nghttp2.
  std::size_t out_read = 0;
  bool out_end = false;
  // Set when read_data had nothing to give; nghttp2 then leaves the stream alone until it is
  // resumed.
  bool deferred = false;
  bool failed = false;

  explicit Impl(Connection& c) : connection(c) {}

  // The pointer is the Impl given to the session at creation; it lives on the heap, so its address
  // stays valid if the Http2Server is moved.
  static Impl& self(void* user) { return *static_cast<Impl*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      self(user).requests[frame->hd.stream_id].form = ConnectForm::Http2;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto it = self(user).requests.find(frame->hd.stream_id);
    // Only a stream with a request in progress has an entry, so trailers are ignored.
    if (it == self(user).requests.end()) return 0;
    it->second.fields.push_back(HeaderField{std::string(reinterpret_cast<const char*>(name), namelen),
                                            std::string(reinterpret_cast<const char*>(value), valuelen)});
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl& s = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
          s.connection.record([](ConnectionRecord& r) { ++r.h2_settings_acks; });
        } else {
          Http2SettingsFrame f;
          for (std::size_t i = 0; i < frame->settings.niv; ++i)
            f.entries.emplace_back(static_cast<std::uint16_t>(frame->settings.iv[i].settings_id),
                                   frame->settings.iv[i].value);
          s.connection.record([&](ConnectionRecord& r) { r.h2_settings.push_back(f); });
        }
        break;
      case NGHTTP2_WINDOW_UPDATE: {
        Http2WindowUpdate w{frame->hd.stream_id, frame->window_update.window_size_increment};
        s.connection.record([&](ConnectionRecord& r) { r.h2_window_updates.push_back(w); });
        break;
      }
      case NGHTTP2_RST_STREAM: {
        auto code = static_cast<std::int32_t>(frame->rst_stream.error_code);
        s.connection.record([&](ConnectionRecord& r) { r.h2_rst_streams.push_back(code); });
        break;
      }
      case NGHTTP2_HEADERS: {
        auto it = s.requests.find(frame->hd.stream_id);
        if (it != s.requests.end() && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
          ConnectRequest request = std::move(it->second);
          // Erased before the hand-over, so later header blocks on this stream are not taken for
          // another request.
          s.requests.erase(it);
          request.end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
          // Bytes the client sends before the answer are still recorded.
          if (s.tunnel_stream < 0) s.tunnel_stream = frame->hd.stream_id;
          s.connection.on_connect_request(std::move(request), frame->hd.stream_id);
        }
        break;
      }
      // The payload has already gone through on_data_chunk; only the end of the stream matters
      // here.
      case NGHTTP2_DATA:
        if (frame->hd.stream_id == s.tunnel_stream && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
          s.connection.record([](ConnectionRecord& r) { r.h2_client_end_stream = true; });
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user) {
    Impl& s = self(user);
    if (stream_id == s.tunnel_stream) s.connection.on_tunnel_bytes(ByteView(data, len));
    return 0;
  }

  static ssize_t read_data(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    Impl& s = self(user);
    const std::size_t available = s.out.size() - s.out_read;
    if (available == 0) {
      // The end came after the buffer had drained, so an empty last DATA frame has to carry it.
      if (s.out_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    // With 20000 bytes queued and a length of 16384, the first call copies 16384 and the second
    // 3616, after which the buffer is reset.
    const std::size_t n = std::min(available, length);
    std::memcpy(buf, s.out.data() + s.out_read, n);
    s.out_read += n;
    if (s.out_read == s.out.size()) {
      s.out.clear();
      s.out_read = 0;
      // The end travels with the last bytes, which saves an empty frame.
      if (s.out_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
};

Http2Server::Http2Server(Connection& connection, const ConnectReply& reply) : impl_(std::make_unique<Impl>(connection)) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Impl::on_data_chunk);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The node checks the CONNECT itself, so that a faulty request is
  // recorded rather than refused out of sight.
  nghttp2_option_set_no_http_messaging(opt, 1);
  nghttp2_session_server_new2(&impl_->session, cb, impl_.get(), opt);
  nghttp2_option_del(opt);
  // The session keeps its own copy of the callbacks.
  nghttp2_session_callbacks_del(cb);

  std::vector<nghttp2_settings_entry> iv;
  for (const auto& [id, value] : reply.h2_settings) iv.push_back({id, value});
  // Only queued, as the constructor does not pump: the SETTINGS leave with the first later call
  // that does.
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  // HTTP/2 starts the connection window at 65535 and SETTINGS cannot change it, so a larger one
  // needs a WINDOW_UPDATE on stream 0: 1048576 gives an increment of 983041. Smaller values leave
  // the default.
  if (reply.h2_connection_window > 65535)
    nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0, reply.h2_connection_window);
}

Http2Server::~Http2Server() { nghttp2_session_del(impl_->session); }

bool Http2Server::receive(ByteView bytes) {
  if (impl_->failed) return false;
  const ssize_t rc = nghttp2_session_mem_recv(impl_->session, bytes.data(), bytes.size());
  if (rc < 0) {
    impl_->failed = true;
    return false;
  }
  // Input alone can queue output, such as SETTINGS acknowledgements and window updates.
  pump();
  return !impl_->failed;
}

void Http2Server::respond(std::int32_t stream_id, int status, const std::vector<HeaderField>& headers,
                          bool end_stream) {
  std::string status_text = std::to_string(status);
  std::vector<nghttp2_nv> nva;
  // The entries hold bare pointers, so the strings must live until the submit call copies them;
  // that is why the status name and text are locals.
  auto add = [&](const std::string& name, const std::string& value) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  const std::string status_name = ":status";
  // HTTP/2 requires pseudo-headers ahead of the regular fields.
  add(status_name, status_text);
  for (const auto& h : headers) add(h.name, h.value);
  // A 200 without end_stream keeps the stream open for read_data; a 407, or a 200 with end_stream,
  // has no data provider, so its HEADERS frame ends our side.
  const bool open = status >= 200 && status < 300 && !end_stream;
  if (open) {
    impl_->tunnel_stream = stream_id;
    nghttp2_data_provider provider{};
    provider.read_callback = &Impl::read_data;
    nghttp2_submit_response(impl_->session, stream_id, nva.data(), nva.size(), &provider);
  } else {
    // Our side is closed, but the client's bytes on this stream still count as tunnel bytes.
    if (status >= 200 && status < 300) impl_->tunnel_stream = stream_id;
    nghttp2_submit_response(impl_->session, stream_id, nva.data(), nva.size(), nullptr);
  }
  pump();
}

void Http2Server::reset(std::int32_t stream_id, std::uint32_t code) {
  nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, stream_id, code);
  pump();
}

void Http2Server::goaway() {
  nghttp2_submit_goaway(impl_->session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(impl_->session),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  pump();
}

void Http2Server::send_data(ByteView bytes) {
  // Bytes queued after the request but before the answer wait in the buffer until respond()
  // installs the reader.
  if (impl_->tunnel_stream < 0 || impl_->out_end) return;
  impl_->out.insert(impl_->out.end(), bytes.begin(), bytes.end());
  if (impl_->deferred) {
    impl_->deferred = false;
    nghttp2_session_resume_data(impl_->session, impl_->tunnel_stream);
  }
  pump();
}

void Http2Server::end_data() {
  if (impl_->tunnel_stream < 0 || impl_->out_end) return;
  // Bytes still queued go out first: read_data reports the end only once the buffer is empty.
  impl_->out_end = true;
  if (impl_->deferred) {
    impl_->deferred = false;
    nghttp2_session_resume_data(impl_->session, impl_->tunnel_stream);
  }
  pump();
}

void Http2Server::pump() {
  // Gathered first: TLS then makes full records of several frames.
  Bytes out;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    if (n < 0) {
      impl_->failed = true;
      break;
    }
    if (n == 0) break;
    // nghttp2's pointer is valid only until the next mem_send call, so the bytes are copied at
    // once. After an error, what was gathered is still sent.
    out.insert(out.end(), data, data + n);
  }
  if (!out.empty()) impl_->connection.send_plain(out);
}

// False once nghttp2 neither expects input nor has output left, which means the session is over.
bool Http2Server::want_io() const {
  return nghttp2_session_want_read(impl_->session) || nghttp2_session_want_write(impl_->session);
}

}  // namespace qel::testnode
