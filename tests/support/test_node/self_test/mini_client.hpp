/*
 * Drives one connection to the test node from the calling thread: the constructor connects and
 * shakes hands, then one of the two CONNECT calls opens the tunnel, then frames and control
 * messages flow. Outgoing frames pass through write(), which goes to TLS directly or through the
 * HTTP/2 session once that exists. Incoming bytes climb from TLS records to tunnel bytes, to
 * frames, to control messages, and each layer buffers what the next one has not consumed yet.
 * Failures show up as empty or missing results, not as exceptions, so callers check handshake_ok()
 * first and each result after it.
 */
#pragma once
// A small blocking client for the test node's own loopback tests: GnuTLS on
// a plain socket, an optional nghttp2 client session, and the tunnel
// framing written out by hand. Independent of the transport library.

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qel-core/bytes.hpp"
#include "qel-core/control.hpp"
#include "qel-core/protocol_constants.hpp"

namespace qel::testnode::mini {

class Client {
 public:
  // Connects and runs the TLS handshake, offering these ALPN names.
  Client(std::uint16_t port, std::vector<std::string> alpn, const char* priority = "NORMAL") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Leaves session_ null and handshake_ok_ false, which the destructor copes with; the other
    // methods need a session.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    gnutls_certificate_allocate_credentials(&creds_);
    gnutls_init(&session_, GNUTLS_CLIENT);
    gnutls_priority_set_direct(session_, priority, nullptr);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_);
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "localhost", 9);
    std::vector<gnutls_datum_t> protos;
    for (auto& p : alpn) protos.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    // The datums point into the strings of alpn, which live until the constructor returns. With an
    // empty list no ALPN extension is offered.
    if (!protos.empty()) gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()), 0);
    gnutls_transport_set_int(session_, fd_);
    int rc;
    // Non-fatal results, such as a warning alert, only mean that the handshake has to be called
    // again.
    do rc = gnutls_handshake(session_);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    handshake_ok_ = rc == 0;
  }
  // Goes from the top layer down: the TLS session still refers to the credentials and the socket,
  // so both outlive it.
  ~Client() {
    if (h2_) nghttp2_session_del(h2_);
    if (session_) gnutls_deinit(session_);
    if (creds_) gnutls_certificate_free_credentials(creds_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool handshake_ok() const { return handshake_ok_; }
  std::string alpn() const {
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(session_, &p) != 0) return {};
    return std::string(reinterpret_cast<const char*>(p.data), p.size);
  }
  // SHA-256 of the served leaf's SubjectPublicKeyInfo, by GnuTLS's own
  // SHA-256 key id.
  std::array<std::uint8_t, 32> peer_key_id() const {
    // Stays all zero when the node sent no certificate or it does not parse.
    std::array<std::uint8_t, 32> out{};
    unsigned n = 0;
    // The peer's list starts with the leaf, hence certs[0] below. GnuTLS owns the list, so only
    // crt is freed here.
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
    if (!certs || n == 0) return out;
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0) {
      size_t size = out.size();
      gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, out.data(), &size);
    }
    gnutls_x509_crt_deinit(crt);
    return out;
  }
  std::array<std::uint8_t, 32> binding() const {
    std::array<std::uint8_t, 32> out{};
    const auto& label = core::protocol::kChannelBindingExporterLabel;
    // Exported without a context value. Both ends of one TLS connection derive the same 32 bytes,
    // which is why a test can compare this with the node's recorded channel_binding.
    gnutls_prf_rfc5705(session_, label.size(), label.data(), 0, nullptr, out.size(), reinterpret_cast<char*>(out.data()));
    return out;
  }

  void write(ByteView bytes) {
    if (h2_) {
      h2_out_.insert(h2_out_.end(), bytes.begin(), bytes.end());
      // The data provider reports itself deferred when h2_out_ runs empty, and nghttp2 does not
      // ask it again until the stream is resumed.
      nghttp2_session_resume_data(h2_, stream_);
      h2_flush();
      return;
    }
    write_tls(bytes);
  }
  // Reads once; empty on end or error.
  Bytes read_some() {
    if (h2_) {
      // One TLS read may hold nothing but SETTINGS or WINDOW_UPDATE frames, so reading goes on
      // until the data callback has put something in h2_in_.
      while (h2_in_.empty()) {
        Bytes raw = read_tls();
        if (raw.empty()) return {};
        if (nghttp2_session_mem_recv(h2_, raw.data(), raw.size()) < 0) return {};
        // Receiving can queue replies, such as a SETTINGS acknowledgement or window updates, and
        // these go out only when flushed.
        h2_flush();
      }
      Bytes out;
      std::swap(out, h2_in_);
      return out;
    }
    return read_tls();
  }

  // HTTP/1.1 CONNECT; returns the status line, and keeps bytes after the head.
  std::string http1_connect(const std::string& authority) {
    const std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    write_tls(ByteView(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      Bytes b = read_tls();
      if (b.empty()) return {};
      head.append(b.begin(), b.end());
    }
    const auto end = head.find("\r\n\r\n") + 4;
    // The node may send tunnel bytes in the same record as its response head. They are kept for
    // next_frame(), which takes them before it reads again.
    leftover_.assign(head.begin() + static_cast<std::ptrdiff_t>(end), head.end());
    return head.substr(0, head.find("\r\n"));
  }

  // HTTP/2 CONNECT with the settings the transport sends; returns the status.
  int http2_connect(const std::string& authority,
                    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl, uint8_t,
               void* u) {
          // Other response fields are ignored. status_ leaving 0 is what ends the wait at the end
          // of http2_connect().
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
            static_cast<Client*>(u)->status_ = std::stoi(std::string(reinterpret_cast<const char*>(v), vl));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t l, void* u) {
          auto* self = static_cast<Client*>(u);
          self->h2_in_.insert(self->h2_in_.end(), d, d + l);
          return 0;
        });
    nghttp2_session_client_new(&h2_, cb, this);
    // The session has its own copy of the callbacks, so the object can go right away.
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 2097152},
                                   {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
                                   {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16384}};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, 4);
    // Stream 0 is the connection window. It starts at 65535, so raising it to 5242880 sends a
    // WINDOW_UPDATE of 5242880 - 65535 = 5177345, the increment the loopback test expects.
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, 5242880);
    std::string method = "CONNECT";
    // Stores pointers into its arguments, so these must be named strings that live until the
    // submit call, which copies them.
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string m = ":method", a = ":authority", h = "host";
    std::vector<nghttp2_nv> nva = {nv(m, method), nv(a, authority)};
    // The extras follow :method and :authority directly and precede the default host, because
    // HTTP/2 wants pseudo-headers before ordinary fields and a test may pass more of them.
    for (const auto& [name, value] : extra) nva.push_back(nv(name, value));
    const bool custom_host = std::ranges::any_of(extra, [](const auto& f) { return f.first == "host"; });
    if (!custom_host) nva.push_back(nv(h, authority));
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t*, nghttp2_data_source*,
                                void* u) -> ssize_t {
      auto* self = static_cast<Client*>(u);
      // Deferring instead of signalling the end keeps the request stream open, as the tunnel's
      // uplink is this stream's DATA.
      if (self->h2_out_.empty()) return NGHTTP2_ERR_DEFERRED;
      const size_t n = std::min(len, self->h2_out_.size());
      std::memcpy(buf, self->h2_out_.data(), n);
      self->h2_out_.erase(self->h2_out_.begin(), self->h2_out_.begin() + static_cast<std::ptrdiff_t>(n));
      return static_cast<ssize_t>(n);
    };
    stream_ = nghttp2_submit_request(h2_, nullptr, nva.data(), nva.size(), &provider, this);
    h2_flush();
    while (status_ == 0) {
      Bytes raw = read_tls();
      if (raw.empty()) return -1;
      if (nghttp2_session_mem_recv(h2_, raw.data(), raw.size()) < 0) return -1;
      h2_flush();
    }
    return status_;
  }

  // Tunnel framing.
  void send_frame(std::uint8_t kind, ByteView payload) {
    // Kind, then the payload length in two bytes, high byte first: 20000 bytes give 0x4e 0x20. The
    // length must fit 16 bits, so a payload may have at most 65535 bytes.
    Bytes f{kind, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    write(f);
  }
  void send_control(const core::ControlMessage& m) {
    Bytes body;
    core::encode_control(m, body);
    send_frame(0, body);
  }
  // Next frame from the node; nullopt on end.
  std::optional<std::pair<std::uint8_t, Bytes>> next_frame() {
    for (;;) {
      if (frames_in_.size() >= 3) {
        const std::size_t len = (std::size_t{frames_in_[1]} << 8) | frames_in_[2];
        // An incomplete frame stays in frames_in_ until more bytes arrive. If the stream ends
        // first, the caller gets nullopt and the fragment is not reported.
        if (frames_in_.size() >= 3 + len) {
          std::pair<std::uint8_t, Bytes> f{frames_in_[0], Bytes(frames_in_.begin() + 3, frames_in_.begin() + 3 + static_cast<std::ptrdiff_t>(len))};
          frames_in_.erase(frames_in_.begin(), frames_in_.begin() + 3 + static_cast<std::ptrdiff_t>(len));
          return f;
        }
      }
      Bytes b;
      if (!leftover_.empty()) std::swap(b, leftover_);
      else b = read_some();
      if (b.empty()) return std::nullopt;
      frames_in_.insert(frames_in_.end(), b.begin(), b.end());
    }
  }
  // Next control message from kind-0 frames; nullopt on end.
  std::optional<core::ControlMessage> next_control() {
    for (;;) {
      // An error ends the search, a message is returned, and an empty optional means that the
      // buffered bytes do not hold a whole message yet. A message may therefore span several
      // kind-0 frames, and one frame may hold several messages.
      auto d = core::decode_control(control_in_, core::kControlBodyCap);
      if (!d) return std::nullopt;
      if (*d) return **d;
      auto f = next_frame();
      if (!f) return std::nullopt;
      if (f->first == 0) control_in_.append(f->second);
      else other_frames.push_back(*f);
    }
  }
  std::vector<std::pair<std::uint8_t, Bytes>> other_frames;

 private:
  void write_tls(ByteView bytes) {
    while (!bytes.empty()) {
      // 16384 bytes is the largest plaintext a TLS record carries; longer input goes out in
      // several rounds.
      ssize_t n = gnutls_record_send(session_, bytes.data(), std::min<std::size_t>(bytes.size(), 16384));
      if (n < 0) return;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }
  Bytes read_tls() {
    std::uint8_t buf[65536];
    ssize_t n;
    // On TLS 1.3 a session ticket can make the call return GNUTLS_E_AGAIN without any data, so
    // that is not taken for the end.
    do n = gnutls_record_recv(session_, buf, sizeof buf);
    while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
    if (n <= 0) return {};
    return Bytes(buf, buf + n);
  }
  void h2_flush() {
    for (;;) {
      const uint8_t* data;
      // nghttp2 hands out its own buffer, valid until the next call, so each piece is written
      // before asking for another. Zero means that nothing is left to send.
      ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n <= 0) return;
      write_tls(ByteView(data, static_cast<std::size_t>(n)));
    }
  }

  int fd_ = -1;
  gnutls_certificate_credentials_t creds_ = nullptr;
  gnutls_session_t session_ = nullptr;
  bool handshake_ok_ = false;
  // Non-null from http2_connect() on; write() and read_some() choose their path by it.
  nghttp2_session* h2_ = nullptr;
  std::int32_t stream_ = -1;
  int status_ = 0;
  // In order: DATA payload not read yet, tunnel bytes waiting for the data provider, bytes that
  // followed the HTTP/1.1 head, and the start of a frame still being assembled.
  Bytes h2_in_, h2_out_, leftover_, frames_in_;
  core::ControlBuffer control_in_;
};

}  // namespace qel::testnode::mini
