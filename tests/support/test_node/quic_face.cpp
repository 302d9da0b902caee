/*
 * Runs an HTTP/3 server on one io thread with ngtcp2, nghttp3 and GnuTLS, serves one client
 * connection at a time, and can lose packets, flood a stream or break protocol rules on request.
 * Received datagrams pass from the socket loop into ngtcp2, whose callbacks hand stream bytes to
 * nghttp3 and queue the answers; a flush then writes packets into a batch, sends it and re-arms
 * the protocol timer. Connection state belongs to the io thread, so calls from other threads post
 * their work there, while the record is copied out under a mutex. Sockets and credentials are set
 * up before the thread starts, and the thread is joined before they are freed.
 */
#include "test_node/quic_face.hpp"

#include <cerrno>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <nghttp3/nghttp3.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qel-platform/linux/ready_wait.hpp"
#include "qel-core/protocol_constants.hpp"
#include "test_node/node_internal.hpp"

namespace qel::testnode {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// ngtcp2 takes its timestamps in nanoseconds. Reads, writes and the expiry in arm_timer use this
// one clock, so their values can be compared and subtracted.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The result points into ep and copies nothing, so the endpoint must outlive each use of a path
// built from it.
ngtcp2_addr to_addr(const udp::endpoint& ep) {
  return {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
          static_cast<ngtcp2_socklen>(ep.size())};
}

// Copies the address out, so the endpoint stays valid after the path storage on the caller's stack
// is gone.
udp::endpoint from_addr(const ngtcp2_addr& a) {
  udp::endpoint ep;
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return ep;
}

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// Both the connection ID and its reset token are random. The length is ngtcp2's choice and has to
// be written into datalen, through which the ID is read later.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
  cid->datalen = cidlen;
  gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// user_data is the connection itself, set in new_conn. The crypto helper gets from the GnuTLS
// session pointer to ref, and from there to here.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ngtcp2_conn*>(ref->user_data); }

}  // namespace

// The library callbacks and posted handlers hold this object's address as a raw pointer, so it
// must not move while a connection or the thread exists.
struct QuicFace::Impl {
  QuicFaceOptions opt;
  // Declared before the sockets and timers built on it, so that it is destroyed after them.
  asio::io_context io;
  std::thread thread;
  struct Sock {
    udp::socket socket;
    udp::endpoint local;  // kept: asking the socket costs a system call
    explicit Sock(asio::io_context& io) : socket(io) {}
  };
  // Everything a socket has is read at once and answered in one flush; the
  // answers go out together.
  // Room for a 1420-byte packet in a datagram on a 1500-byte link.
  static constexpr std::size_t kMaxUdpPayload = 1472;
  // 32 slots of 64 KiB make a receive buffer of 2 MiB. A slot has to hold a whole joined receive,
  // which can be many packets long.
  static constexpr std::size_t kRxBatch = 32;
  static constexpr std::size_t kRxSlot = 65536;
  // 64 slots of 2 KiB. A slot is larger than kMaxUdpPayload, so a full-sized packet can be written
  // straight into it.
  static constexpr std::size_t kTxBatch = 64;
  static constexpr std::size_t kTxSlot = 2048;
  // Decoded client messages kept in the record; a long run keeps probing.
  static constexpr std::size_t kRecordedMessages = 4096;
  std::vector<std::uint8_t> rxbuf = std::vector<std::uint8_t>(kRxBatch * kRxSlot);
  std::array<sockaddr_storage, kRxBatch> rxfrom{};
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>, kRxBatch> rxcontrol{};

  // The size of each datagram in a joined receive; the whole, if not joined.
  static std::size_t gro_segment(const msghdr& h, std::size_t total) {
    // The caller cuts at the size found here: 3000 bytes received with a reported size of 1200
    // become datagrams of 1200, 1200 and 600 bytes.
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
      if (c->cmsg_level != IPPROTO_UDP || c->cmsg_type != UDP_GRO) continue;
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) return static_cast<std::size_t>(size);
    }
    // Never zero, because read_all uses the result as its loop step.
    return std::max<std::size_t>(total, 1);
  }
  std::vector<std::uint8_t> txbuf = std::vector<std::uint8_t>(kTxBatch * kTxSlot);
  // Entry i describes the packet stored in tx_slot(i), so the entries and the slots must fill in
  // the same order.
  struct TxEntry {
    Sock* sock;
    udp::endpoint to;
    std::size_t len;
  };
  std::vector<TxEntry> tx;
  std::vector<std::unique_ptr<Sock>> socks;  // main first
  gnutls_certificate_credentials_t cred = nullptr;

  mutable std::mutex mu;  // record and conn state shared with the test thread
  // Not reset by drop_conn: headers, control bytes and counters of successive connections add up
  // here.
  Record rec;

  // Current connection (one at a time).
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // GnuTLS keeps a pointer to this member as the session pointer, so it must stay in place as long
  // as the session does.
  ngtcp2_crypto_conn_ref ref{};
  nghttp3_conn* h3 = nullptr;
  std::int64_t connect_stream = -1;
  std::deque<Bytes> out_data;        // DATA payloads kept until acknowledged
  std::uint64_t out_unread = 0;      // bytes of out_data not handed to nghttp3
  std::size_t out_index = 0;         // first chunk not handed to nghttp3
  std::uint64_t out_acked_pending = 0;
  bool responded = false;
  // The connection object still exists but is no longer read or written. A fresh Initial can still
  // replace it.
  bool closed = false;
  bool end_requested = false;
  asio::steady_timer timer{io};
  // armed_expiry is the deadline of the pending wait and means something only while this is true.
  bool timer_armed = false;
  std::uint64_t armed_expiry = 0;
  // Serves the delayed CONNECT answer and then the delayed misbehaviour, whose wait is set once
  // the answer has been given.
  asio::steady_timer script{io};
  // Scratch space for packets built outside write_packets: closes and raw stream bytes.
  std::vector<std::uint8_t> sendbuf = std::vector<std::uint8_t>(65536);
  // Session role of the current connection (options.session set).
  std::optional<SessionRole> role;
  core::ControlBuffer control_in;
  // In thousandths of a packet; below 1000 between packets.
  std::uint64_t drop_credit = 0;
  // A flood in progress: its head bytes, then filler. The bytes stay where
  // they are until the connection goes, as ngtcp2 keeps pointing at them.
  struct Flood {
    std::int64_t stream = -1;
    Bytes head;
    std::size_t head_sent = 0;
    std::uint64_t filler_left = 0;
    // Set when ngtcp2 reports the stream blocked by flow control, cleared when the client extends
    // the window. Meanwhile write_packets passes the flood by and serves other traffic.
    bool blocked = false;
    ByteView filler;  // repeated after the head
    // A running total. Taken modulo the filler's size it gives the place to go on from, so a
    // partly accepted piece does not shift the pattern.
    std::uint64_t filler_sent = 0;
    bool done() const { return head_sent == head.size() && filler_left == 0; }
  };
  std::optional<Flood> flood;
  static inline const std::array<std::uint8_t, 16384> kFiller{};
  // DATA frames of one byte, back to back: a whole number of frames.
  static inline const std::array<std::uint8_t, 3 * 5461> kTinyDataFrames = [] {
    // 3 * 5461 is 16383 bytes. Wrapping from the end to the start therefore lands on a frame
    // boundary, and the stream stays a valid run of frames.
    std::array<std::uint8_t, 3 * 5461> a{};
    for (std::size_t i = 0; i < a.size(); i += 3) {
      a[i] = 0x00;
      a[i + 1] = 0x01;
      a[i + 2] = 0x2a;
    }
    return a;
  }();
  // A frame head (type, then a length of 2^40 as an 8-byte varint) after `prefix`.
  void start_flood(std::int64_t stream, Bytes prefix, std::uint8_t frame_type) {
    Bytes head = std::move(prefix);
    head.push_back(frame_type);
    // The top two bits of 0xc0 select the 8-byte form, and the 0x01 in the third byte has 40 bits
    // below it, hence 2^40. That length is only announced: the filler ends after flood_bytes.
    for (std::uint8_t b : {0xc0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}) head.push_back(b);
    flood.emplace(Flood{stream, std::move(head), 0, opt.flood_bytes, false, ByteView(kFiller)});
  }

  ~Impl() {
    // The session uses the credentials, so it has to go before they are freed.
    drop_conn();
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  // Also runs before the first connection, when there is nothing to free. Each pointer is set to
  // null after its release, so the checks elsewhere can rely on it.
  void drop_conn() {
    timer.cancel();
    timer_armed = false;
    if (h3) nghttp3_conn_del(h3);
    h3 = nullptr;
    // Must come before out_data and flood are cleared, since ngtcp2 points at their bytes until it
    // is deleted. The TLS session follows, as the connection holds it as its native handle.
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (session) gnutls_deinit(session);
    session = nullptr;
    connect_stream = -1;
    out_data.clear();
    out_index = 0;
    responded = false;
    closed = false;
    end_requested = false;
    role.reset();
    control_in.clear();
    pending_datagrams.clear();
    flood.reset();
  }

  // at_once: datagrams may be left from a bounded read; the wait reports
  // only edges to come.
  void receive(Sock* s, bool at_once = false) {
    // Each completion reads the socket and then starts the next wait, so one call from start()
    // keeps a socket served. An aborted wait ends the chain; another error skips the read but
    // waits again.
    auto on_ready = [this, s](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      bool more = false;
      if (!ec) more = read_all(s);
      receive(s, more);
    };
    // Posted instead of called, so that timers and posted commands get their turn between two
    // bounded reads.
    if (at_once) asio::post(io, [on_ready] { on_ready({}); });
    else qel::platform::async_wait_ready(s->socket, udp::socket::wait_read, std::move(on_ready));
  }

  // True when the bound stopped it with datagrams possibly left.
  bool read_all(Sock* s) {
    std::array<mmsghdr, kRxBatch> msgs{};
    std::array<iovec, kRxBatch> iov{};
    // Bounded, so that a flood still gets answered and timers run; the wait
    // is re-armed at once while datagrams are left.
    bool more = true;
    // At most 8 rounds of 32 receives, 256 in all, each of which may hold several joined
    // datagrams.
    for (int round = 0; round < 8; ++round) {
      for (std::size_t i = 0; i < kRxBatch; ++i) {
        iov[i] = {rxbuf.data() + i * kRxSlot, kRxSlot};
        // recvmmsg overwrites the name and control lengths with what it delivered, so the headers
        // are rebuilt for each round.
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &rxfrom[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = rxcontrol[i].data();
        msgs[i].msg_hdr.msg_controllen = rxcontrol[i].size();
      }
      const int got = ::recvmmsg(s->socket.native_handle(), msgs.data(), kRxBatch, MSG_DONTWAIT, nullptr);
      // An error such as a refused port is one datagram's: read on.
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) continue;
      if (got <= 0) {
        more = false;
        break;
      }
      // A silent face still empties the socket but looks at nothing, so the client gets no answer.
      if (!opt.silent) {
        for (int i = 0; i < got; ++i) {
          udp::endpoint from;
          // The kernel wrote this length; the cap keeps the copy inside the endpoint's storage.
          const auto len = std::min<std::size_t>(msgs[i].msg_hdr.msg_namelen, from.capacity());
          std::memcpy(from.data(), &rxfrom[i], len);
          from.resize(len);
          std::uint8_t* at = rxbuf.data() + std::size_t(i) * kRxSlot;
          const std::size_t total = msgs[i].msg_len;
          const std::size_t step = gro_segment(msgs[i].msg_hdr, total);
          for (std::size_t off = 0; off < total; off += step)
            on_packet(s, at + off, std::min(step, total - off), from);
        }
      }
      // A batch that is not full means the socket was empty at that moment. Later datagrams raise
      // a new edge, so waiting again loses nothing.
      if (static_cast<std::size_t>(got) < kRxBatch) {
        more = false;
        break;
      }
    }
    // Runs before the flush, so datagrams the hook queues on this thread can leave together with
    // the acknowledgements of this batch.
    if (opt.on_receive_batch) opt.on_receive_batch();
    flush();
    return more;
  }

  // Queued for the next transmit(); sent at once when the batch is full.
  void send_packet(const ngtcp2_path& path, const std::uint8_t* data, std::size_t n) {
    // A packet larger than a slot is dropped. A full batch has to be sent first, as tx.size() is
    // the index of the next free slot.
    if (n > kTxSlot) return;
    if (tx.size() == kTxBatch) transmit();
    std::memcpy(tx_slot(tx.size()), data, n);
    queue_tx(path, n);
  }
  std::uint8_t* tx_slot(std::size_t i) { return txbuf.data() + i * kTxSlot; }
  // The packet must already be in slot tx.size(). The socket is found by the path's local port, so
  // an answer leaves from the hop port the client wrote to; the main socket is the fallback.
  void queue_tx(const ngtcp2_path& path, std::size_t n) {
    const auto local = from_addr(path.local);
    Sock* out = socks.front().get();
    for (auto& s : socks)
      if (s->local.port() == local.port()) out = s.get();
    tx.push_back({out, from_addr(path.remote), n});
  }

  // Packets queued for sockets A, A, B go out in two calls, of two packets and one. The queue is
  // empty afterwards, whether or not the kernel took everything.
  void transmit() {
    std::array<mmsghdr, kTxBatch> msgs{};
    std::array<iovec, kTxBatch> iov{};
    std::size_t at = 0;
    while (at < tx.size()) {
      // One sendmmsg per run of packets leaving by the same socket.
      Sock* sock = tx[at].sock;
      std::size_t k = 0;
      while (at + k < tx.size() && tx[at + k].sock == sock) {
        auto& e = tx[at + k];
        iov[k] = {tx_slot(at + k), e.len};
        msgs[k].msg_hdr = {};
        msgs[k].msg_hdr.msg_name = e.to.data();
        msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(e.to.size());
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        ++k;
      }
      std::size_t done = 0;
      while (done < k) {
        // The kernel may take only the first part of a run; the next call then starts at the first
        // packet not yet sent.
        const int n = ::sendmmsg(sock->socket.native_handle(), msgs.data() + done, static_cast<unsigned>(k - done), 0);
        if (n < 0 && errno == EINTR) continue;
        // A full send buffer drops the rest, as a link would.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      at += k;
    }
    tx.clear();
  }

  // Handles one datagram, already cut out of a joined receive: it finds or creates the connection,
  // then gives the bytes to ngtcp2. Ordinary answers wait for the flush at the end of read_all,
  // while closes are sent at once.
  void on_packet(Sock* s, std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
    const auto& local = s->local;
    {
      std::lock_guard lock(mu);
      rec.local_ports.insert(local.port());
      rec.client_ports.insert(from.port());
    }
    ngtcp2_version_cid vc;
    // A short header does not carry the length of its connection ID, so it is passed in. The 18
    // must match scid.datalen in new_conn. A datagram that cannot be decoded this way is dropped.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, 18) != 0) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) == 0) {
      // A fresh Initial: a new client connection replaces the old one.
      if (!conn || !ngtcp2_cid_eq(&hd.dcid, ngtcp2_conn_get_dcid(conn))) {
        // Later Initials of the same handshake also get here. If their destination ID is one conn
        // lists as its own, they belong to it and must not replace it.
        bool known = false;
        if (conn) {
          std::array<ngtcp2_cid, 16> ids{};
          const std::size_t k = ngtcp2_conn_get_scid(conn, ids.data());
          for (std::size_t i = 0; i < k && i < ids.size(); ++i)
            if (ngtcp2_cid_eq(&ids[i], &hd.dcid)) known = true;
        }
        if (!known && !new_conn(hd, local, from)) return;
      }
    }
    if (!conn || closed) return;
    // Only short-header packets after the handshake are counted and may be lost, so the simulated
    // loss leaves the handshake alone.
    if (is_short_header(data[0]) && ngtcp2_conn_get_handshake_completed(conn) && drop_this_packet()) return;
    ngtcp2_path path{to_addr(local), to_addr(from), nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, n, now_ns());
    if (rv != 0) {
      // ngtcp2 reports draining after the client's close has arrived: its kind and code are
      // recorded and nothing is sent back. Any other error is answered with a close from this
      // side.
      if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error e;
        ngtcp2_conn_get_connection_close_error(conn, &e);
        std::lock_guard lock(mu);
        rec.client_close.emplace(e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, e.error_code);
      } else {
        close_with_liberr(rv);
      }
      closed = true;
      return;
    }
  }

  // The top bit tells the two forms apart: 0x40 is a short header, 0xc0 a long one.
  static bool is_short_header(std::uint8_t first) { return (first & 0x80) == 0; }

  // Spreads the drops evenly: a credit grows by the share per packet and
  // each full thousand drops one.
  bool drop_this_packet() {
    std::lock_guard lock(mu);
    ++rec.packets;
    if (opt.drop_permille == 0) return false;
    // With a share of 300 the credit runs 300, 600, 900, 1200: the fourth packet is dropped and
    // 200 carries over, so the next drops are the seventh and the tenth. A share above 1000 counts
    // as 1000 and drops each packet.
    drop_credit += std::min<std::uint32_t>(opt.drop_permille, 1000);
    if (drop_credit < 1000) return false;
    drop_credit -= 1000;
    ++rec.dropped;
    return true;
  }

  // The old connection is gone before the new one is tried, so a false result leaves the face
  // without any. This object is passed as user data, which is how the callbacks below find their
  // way back.
  bool new_conn(const ngtcp2_pkt_hd& hd, const udp::endpoint& local, const udp::endpoint& remote) {
    drop_conn();
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid_cb;
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) { return static_cast<Impl*>(ud)->on_handshake(); };
    cb.recv_stream_data = [](ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                             void* ud, void*) {
      auto* self = static_cast<Impl*>(ud);
      if (!self->h3) return 0;
      const auto n = nghttp3_conn_read_stream(self->h3, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
      if (n < 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, nghttp3_err_infer_quic_app_error_code(
                                                                        static_cast<int>(n)), nullptr, 0);
        (void)ccerr;
        // ngtcp2_conn_read_pkt then fails with this code, and close_with_liberr turns it into an
        // HTTP/3 application close.
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      // nghttp3 returns only the framing and header bytes it used up itself. DATA payload is
      // credited in recv_data and deferred bytes in deferred_consume, so no byte widens the
      // windows twice.
      ngtcp2_conn_extend_max_stream_offset(c, id, static_cast<uint64_t>(n));
      ngtcp2_conn_extend_max_offset(c, static_cast<uint64_t>(n));
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) {
      auto* self = static_cast<Impl*>(ud);
      if (self->flood && self->flood->stream == id) return 0;  // bytes nghttp3 never wrote
      return self->h3 && nghttp3_conn_add_ack_offset(self->h3, id, len) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
      auto* self = static_cast<Impl*>(ud);
      // Without the flag the code argument carries no application error, so the plain HTTP/3 one
      // stands in.
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      if (self->h3) nghttp3_conn_close_stream(self->h3, id, code);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
      auto* self = static_cast<Impl*>(ud);
      if (self->h3) nghttp3_conn_shutdown_stream_read(self->h3, id);
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
      auto* self = static_cast<Impl*>(ud);
      if (self->flood && self->flood->stream == id) self->flood->blocked = false;
      if (self->h3) nghttp3_conn_unblock_stream(self->h3, id);
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
      static_cast<Impl*>(ud)->on_datagram(ByteView(data, len));
      return 0;
    };

    ngtcp2_cid scid;
    scid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    // 1472 is what an IPv4 header of 20 bytes and a UDP header of 8 leave of a 1500-byte link.
    settings.max_tx_udp_payload_size = kMaxUdpPayload;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 10;
    params.initial_max_streams_uni = 10;
    // 1 MiB per stream and 16 MiB for the connection at the start. The windows move on only as the
    // callbacks report consumed bytes.
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 16 << 20;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    // Zero tells the client that DATAGRAM frames are not accepted.
    params.max_datagram_frame_size = opt.datagrams ? 65535 : 0;
    params.active_connection_id_limit = 8;
    // The client compares this with the destination ID of its first Initial and fails the
    // handshake on a mismatch.
    params.original_dcid = hd.dcid;
    ngtcp2_path path{to_addr(local), to_addr(remote), nullptr};
    if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this) != 0)
      return false;
    // QUIC uses TLS 1.3 and has neither its EndOfEarlyData message nor its middlebox compatibility
    // mode, so this flag and the priority string switch both off.
    gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_priority_set_direct(session, "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    ngtcp2_crypto_gnutls_configure_server_session(session);
    if (!opt.alpn.empty()) {
      gnutls_datum_t p{reinterpret_cast<unsigned char*>(opt.alpn.data()), static_cast<unsigned>(opt.alpn.size())};
      gnutls_alpn_set_protocols(session, &p, 1, GNUTLS_ALPN_SERVER_PRECEDENCE);
    }
    // The two sides are linked both ways: GnuTLS reaches the connection through ref, ngtcp2
    // reaches the session through the native handle. The crypto callbacks need both links before
    // the first packet is read.
    ref.get_conn = get_conn;
    ref.user_data = conn;
    gnutls_session_set_ptr(session, &ref);
    ngtcp2_conn_set_tls_native_handle(conn, session);
    std::lock_guard lock(mu);
    ++rec.connections;
    return true;
  }

  // ngtcp2 calls this once TLS is complete. Only now do the HTTP/3 session and the server's
  // streams come into being; a non-zero result makes the packet read fail and closes the
  // connection.
  int on_handshake() {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = [](nghttp3_conn*, int64_t, uint64_t len, void* ud, void*) {
      auto* self = static_cast<Impl*>(ud);
      // Free fully acknowledged DATA payloads.
      self->out_acked_pending += len;
      // With payloads of 100 and 50 bytes handed over and 120 bytes acknowledged, the first is
      // freed and 20 stay pending; 30 more free the second. out_index moves back with each pop so
      // that it still names the same payload, and its check keeps payloads nghttp3 has not taken.
      while (!self->out_data.empty() && self->out_index > 0 && self->out_acked_pending >= self->out_data.front().size()) {
        self->out_acked_pending -= self->out_data.front().size();
        self->out_data.pop_front();
        --self->out_index;
      }
      return 0;
    };
    cb.recv_data = [](nghttp3_conn* c, int64_t id, const uint8_t* data, size_t len, void* ud, void*) {
      auto* self = static_cast<Impl*>(ud);
      {
        // The raw bytes are recorded even when no session role is there to decode them.
        std::lock_guard lock(self->mu);
        self->rec.control.insert(self->rec.control.end(), data, data + len);
      }
      if (self->role) self->on_control_bytes(ByteView(data, len));
      nghttp3_conn_add_write_offset(c, id, 0);
      ngtcp2_conn_extend_max_stream_offset(self->conn, id, len);
      ngtcp2_conn_extend_max_offset(self->conn, len);
      return 0;
    };
    cb.deferred_consume = [](nghttp3_conn*, int64_t id, size_t n, void* ud, void*) {
      auto* self = static_cast<Impl*>(ud);
      ngtcp2_conn_extend_max_stream_offset(self->conn, id, n);
      ngtcp2_conn_extend_max_offset(self->conn, n);
      return 0;
    };
    cb.recv_header = [](nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                        void*) {
      auto* self = static_cast<Impl*>(ud);
      auto n = nghttp3_rcbuf_get_buf(name);
      auto v = nghttp3_rcbuf_get_buf(value);
      std::lock_guard lock(self->mu);
      self->rec.request_headers.emplace_back(std::string(reinterpret_cast<const char*>(n.base), n.len),
                                             std::string(reinterpret_cast<const char*>(v.base), v.len));
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, int64_t id, int, void* ud, void*) {
      static_cast<Impl*>(ud)->on_request(id);
      return 0;
    };
    nghttp3_settings s;
    nghttp3_settings_default(&s);
    // Announces extended CONNECT, which a client may use only after seeing this setting.
    s.enable_connect_protocol = 1;
    if (nghttp3_conn_server_new(&h3, &cb, &s, nghttp3_mem_default(), this) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Server-opened one-way streams are numbered 3, 7, 11, 15, so the 15 used below is the fourth.
    // Writes to it report an unknown stream, and write_packets then blocks it in nghttp3.
    std::int64_t ctrl = -1, enc = -1, dec = -1;
    if (ngtcp2_conn_open_uni_stream(conn, &ctrl, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    // The control stream becomes the flood's; nghttp3 gets one the client
    // never allowed, and so never writes its own.
    if (opt.misbehaviour == QuicMisbehaviour::HugeSettings) {
      // 0x00 is the stream type of a control stream and 0x04 the SETTINGS frame type: the client
      // sees settings that claim to be 2^40 bytes long.
      start_flood(ctrl, {0x00}, 0x04);
      ctrl = 15;
    }
    // The client allows three streams, so a second control stream takes the
    // place of the decoder stream, which nghttp3 then never gets to open.
    if (opt.misbehaviour == QuicMisbehaviour::SecondControlStream) {
      dec = 15;
    } else if (ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    nghttp3_conn_bind_control_stream(h3, ctrl);
    nghttp3_conn_bind_qpack_streams(h3, enc, dec);
    if (opt.session) {
      std::array<std::uint8_t, 32> binding{};
      const auto& label = core::protocol::kChannelBindingExporterLabel;
      // The exporter needs the finished handshake. The client can derive the same 32 bytes from
      // its end of the session, so the value belongs to this one TLS connection.
      gnutls_prf_rfc5705(session, label.size(), label.data(), 0, nullptr, binding.size(),
                         reinterpret_cast<char*>(binding.data()));
      role.emplace(*opt.session, binding);
    }
    return 0;
  }

  // Takes out as many whole messages as have arrived; the start of an incomplete one waits in
  // control_in for more bytes. Each message goes to the hook, then to the role, then into the
  // record, and last its answer is queued.
  void on_control_bytes(ByteView bytes) {
    control_in.append(bytes);
    for (;;) {
      auto decoded = core::decode_control(control_in, core::kControlBodyCap);
      if (!decoded) {
        // A frame-level error consumes nothing; the stream cannot recover.
        control_in.clear();
        return;
      }
      // An empty optional is no error: the buffered bytes do not yet make a whole message.
      if (!*decoded || !role) return;
      if (opt.on_control) opt.on_control(**decoded);
      SessionRole::Output out = role->on_message(**decoded);
      // Only noted under the lock. The hook runs after the lock is released, so it can call
      // record() without a deadlock, and after the answer is queued.
      bool established = false;
      {
        std::lock_guard lock(mu);
        if (rec.messages.size() < kRecordedMessages) rec.messages.push_back(**decoded);
        if (out.auth) rec.auth.push_back(*out.auth);
        if (out.session_id) {
          rec.session_id = out.session_id;
          established = true;
        }
      }
      queue_control(out.send);
      if (established && opt.on_established) opt.on_established();
      // The answer queued above still goes out first, since read_data marks the end only when no
      // payload is left. With the role reset, later control bytes are recorded but no longer
      // decoded.
      if (out.end && opt.session->end_after_close) {
        end_requested = true;
        if (h3 && connect_stream >= 0) nghttp3_conn_resume_stream(h3, connect_stream);
        role.reset();
        return;
      }
    }
  }

  // The whole list is encoded into one buffer and so becomes one DATA payload; an empty list
  // queues nothing.
  void queue_control(const std::vector<core::ControlMessage>& messages) {
    if (messages.empty()) return;
    Bytes bytes;
    for (const auto& m : messages) core::encode_control(m, bytes);
    queue_data(std::move(bytes));
  }

  // nghttp3 pulls the body from here without a copy: the pieces point into out_data, where they
  // stay until acknowledged. After WOULDBLOCK it does not ask again until the stream is resumed,
  // which is why queueing data or an end calls nghttp3_conn_resume_stream.
  static nghttp3_ssize read_data(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void* ud,
                                 void*) {
    auto* self = static_cast<Impl*>(ud);
    size_t n = 0;
    while (self->out_index < self->out_data.size() && n < veccnt) {
      auto& b = self->out_data[self->out_index++];
      vec[n++] = {b.data(), b.size()};
    }
    // Tested before the WOULDBLOCK case, so that an end requested with no payload left still goes
    // out, as a final read without data.
    if (self->out_index == self->out_data.size() && self->end_requested) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      return static_cast<nghttp3_ssize>(n);
    }
    if (n == 0) return NGHTTP3_ERR_WOULDBLOCK;
    return static_cast<nghttp3_ssize>(n);
  }

  // Any request is taken as the CONNECT, and the latest one gives the stream for control data and
  // datagrams. The header and data floods bypass nghttp3's response; the other cases answer now or
  // after connect_delay.
  void on_request(std::int64_t id) {
    connect_stream = id;
    if (opt.never_answer) return;
    if (opt.misbehaviour == QuicMisbehaviour::HugeResponseHeaders) {
      // 0x01 is the HEADERS frame type, so the response headers never come to an end.
      start_flood(id, {}, 0x01);
      flush();
      return;
    }
    if (opt.misbehaviour == QuicMisbehaviour::HugeData) {
      // HEADERS: QPACK prefix 0 0, then static entry 25 (":status" "200").
      start_flood(id, {0x01, 0x03, 0x00, 0x00, 0xd9}, 0x00);
      flush();
      return;
    }
    if (opt.misbehaviour == QuicMisbehaviour::TinyData) {
      // These frames have their own heads, so start_flood, which adds a huge one, does not fit. If
      // flood_bytes is not a multiple of three, the last frame is cut short.
      flood.emplace(Flood{id, Bytes{0x01, 0x03, 0x00, 0x00, 0xd9}, 0, opt.flood_bytes, false,
                          ByteView(kTinyDataFrames)});
      flush();
      return;
    }
    auto respond = [this, id] {
      // Checked here because the connection may have closed during the delay.
      if (!h3 || closed) return;
      const std::string status = std::to_string(opt.connect_status);
      // Without flags nghttp3 copies name and value, so the local status string may go out of
      // scope. The 7 is the length of ":status".
      nghttp3_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(status.data())), 7, status.size(), NGHTTP3_NV_FLAG_NONE};
      nghttp3_data_reader dr{read_data};
      nghttp3_conn_submit_response(h3, id, &nv, 1, &dr);
      responded = true;
      if (!opt.greeting.empty()) queue_data(opt.greeting);
      // HugeSettings gets here too, but its flood began at the handshake and misbehave only
      // flushes for it.
      if (opt.misbehaviour != QuicMisbehaviour::None) {
        script.expires_after(opt.misbehaviour_delay);
        script.async_wait([this](boost::system::error_code ec) {
          if (!ec) misbehave();
        });
      }
      flush();
    };
    if (opt.connect_delay.count() == 0) {
      respond();
    } else {
      script.expires_after(opt.connect_delay);
      script.async_wait([respond](boost::system::error_code ec) {
        if (!ec) respond();
      });
    }
  }

  void misbehave() {
    if (!conn || closed) return;
    switch (opt.misbehaviour) {
      case QuicMisbehaviour::SecondControlStream: {
        std::int64_t id = -1;
        // A control stream type followed by an empty SETTINGS frame. HTTP/3 allows one control
        // stream per side, so the client has to treat this as a connection error.
        if (ngtcp2_conn_open_uni_stream(conn, &id, nullptr) == 0) raw_stream(id, {0x00, 0x04, 0x00}, false);
        break;
      }
      case QuicMisbehaviour::ServerBidiStream: {
        std::int64_t id = -1;
        // HTTP/3 gives no meaning to bidirectional streams opened by a server; the client has to
        // reject this one whatever it carries.
        if (ngtcp2_conn_open_bidi_stream(conn, &id, nullptr) == 0) raw_stream(id, {0x00, 0x00}, false);
        break;
      }
      case QuicMisbehaviour::ResetStream:
        ngtcp2_conn_shutdown_stream(conn, connect_stream, NGHTTP3_H3_REQUEST_CANCELLED);
        break;
      case QuicMisbehaviour::ApplicationClose:
        app_close(opt.close_code, opt.close_reason);
        // No flush is needed: app_close has sent its packet and marked the connection closed.
        return;
      case QuicMisbehaviour::None:
      case QuicMisbehaviour::HugeResponseHeaders:
      case QuicMisbehaviour::HugeSettings:
      case QuicMisbehaviour::HugeData:
      case QuicMisbehaviour::TinyData:
        break;
    }
    flush();
  }

  // Raw bytes on a stream outside nghttp3 (kept alive in raw_keep).
  std::deque<Bytes> raw_keep;
  // Writes at most one packet, and bytes ngtcp2 does not accept are not tried again, so this suits
  // short content. The result tells whether any were accepted.
  bool raw_stream(std::int64_t id, Bytes bytes, bool fin) {
    raw_keep.push_back(std::move(bytes));
    auto& b = raw_keep.back();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize accepted = 0;
    ngtcp2_vec v{b.data(), b.size()};
    const auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, sendbuf.data(), sendbuf.size(), &accepted,
                                             fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0, id, &v, 1, now_ns());
    if (n > 0) send_packet(ps.path, sendbuf.data(), static_cast<std::size_t>(n));
    transmit();
    return accepted > 0;
  }

  // May be called before the CONNECT has arrived. There is no stream to resume then, and read_data
  // finds the payload once the response is submitted.
  void queue_data(Bytes bytes) {
    out_data.push_back(std::move(bytes));
    if (h3 && connect_stream >= 0) nghttp3_conn_resume_stream(h3, connect_stream);
  }

  void on_datagram(ByteView d) {
    {
      std::lock_guard lock(mu);
      ++rec.datagrams;
    }
    if (d.empty()) return;
    // The top two bits of the first byte give the prefix length: 0x00 means 1 byte, 0x40 means 2,
    // 0x80 means 4 and 0xc0 means 8. A datagram shorter than its prefix is dropped.
    const std::size_t plen = std::size_t{1} << (d[0] >> 6);
    if (d.size() < plen) return;
    // The hook gets the payload without the prefix and takes the place of the echo.
    if (opt.on_datagram) {
      opt.on_datagram(Bytes(d.begin() + static_cast<std::ptrdiff_t>(plen), d.end()));
      return;
    }
    if (!opt.echo) return;
    // The quarter-stream-id prefix stays; the rest is echoed as the TLS face does.
    Bytes out(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(plen));
    const Bytes body = swap_datagram_addresses(d.subspan(plen));
    out.insert(out.end(), body.begin(), body.end());
    // The bound keeps a flood from using up memory: while the queue is full, new echoes are
    // dropped.
    if (pending_datagrams.size() < 8192) pending_datagrams.push_back(std::move(out));
  }
  std::deque<Bytes> pending_datagrams;

  // The packet is transmitted before closed is set for good; from then on nothing further is
  // written. Without an open connection the call does nothing.
  void app_close(std::uint64_t code, const std::string& reason) {
    if (!conn || closed) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, sendbuf.data(), sendbuf.size(), &ccerr, now_ns());
    if (n > 0) send_packet(ps.path, sendbuf.data(), static_cast<std::size_t>(n));
    transmit();
    closed = true;
  }

  // A callback failure comes from the HTTP/3 layer and gets an HTTP/3 code; other errors become
  // the transport code that matches rv. The callers set closed themselves.
  void close_with_liberr(int rv) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (rv == NGTCP2_ERR_CALLBACK_FAILURE && h3) {
      ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_GENERAL_PROTOCOL_ERROR, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, sendbuf.data(), sendbuf.size(), &ccerr, now_ns());
    if (n > 0) send_packet(ps.path, sendbuf.data(), static_cast<std::size_t>(n));
    transmit();
  }

  // The timer is armed last because writing packets changes the connection's next expiry.
  void flush() {
    if (!conn || closed) {
      transmit();  // a close written while reading
      return;
    }
    write_packets();
    transmit();
    arm_timer();
  }

  // Written straight into the transmit batch.
  void write_packets() {
    const auto ts = now_ns();
    // The largest packet the path may grow to: a bigger datagram never fits.
    const std::size_t room = kMaxUdpPayload;
    // The client chooses the length of this ID, and each short-header packet carries it. With 8
    // bytes, 1472 - 8 - 26 = 1438 are left for a datagram.
    const std::size_t dcid = ngtcp2_conn_get_dcid(conn)->datalen;
    // Short header, packet number, AEAD tag, frame type and length.
    const std::size_t datagram_room = room > dcid + 26 ? room - dcid - 26 : 0;
    // Each round builds one packet, from the first source that has something: the flood, HTTP/3
    // streams, queued datagrams, then ngtcp2's own frames such as acknowledgements. The bound
    // keeps one flush from holding the thread without end.
    for (int round = 0; round < 1024; ++round) {
      if (tx.size() == kTxBatch) transmit();
      std::uint8_t* out = tx_slot(tx.size());
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n = 0;
      std::int64_t sid = -1;
      int fin = 0;
      std::array<nghttp3_vec, 16> vec{};
      nghttp3_ssize nvec = 0;
      if (flood && !flood->blocked && !flood->done()) {
        switch (write_flood(out, ps, pi, ts, n)) {
          // The flood has just become blocked or finished, so the next round skips it and serves
          // the other sources.
          case FloodStep::Again: continue;
          case FloodStep::Stop: return;
          case FloodStep::Wrote: break;
        }
        if (n == 0) break;
        queue_tx(ps.path, static_cast<std::size_t>(n));
        continue;
      }
      if (h3) {
        nvec = nghttp3_conn_writev_stream(h3, &sid, &fin, vec.data(), vec.size());
        if (nvec < 0) {
          close_with_liberr(NGTCP2_ERR_CALLBACK_FAILURE);
          closed = true;
          return;
        }
      }
      // sid stays -1 when nghttp3 has nothing to write. A valid sid with no pieces is possible: it
      // carries just the end of the stream.
      if (sid >= 0) {
        ngtcp2_ssize accepted = -1;
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out, kTxSlot, &accepted,
                                      fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0, sid,
                                      reinterpret_cast<const ngtcp2_vec*>(vec.data()), static_cast<size_t>(nvec), ts);
        // Set aside so that the loop can go on with other streams. Without the block nghttp3 would
        // offer the same stream again in each round.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          nghttp3_conn_block_stream(h3, sid);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          nghttp3_conn_shutdown_stream_write(h3, sid);
          continue;
        }
        if (n < 0) return;
        // nghttp3 must learn exactly how much was taken, or it would repeat or skip bytes. -1
        // means the packet held no frame of this stream; 0 is valid and reports a bare end of
        // stream.
        if (accepted >= 0) nghttp3_conn_add_write_offset(h3, sid, static_cast<std::size_t>(accepted));
      } else if (!pending_datagrams.empty()) {
        auto& d = pending_datagrams.front();
        // Too big for any packet: dropped, as a link would.
        if (d.size() > datagram_room) {
          pending_datagrams.pop_front();
          continue;
        }
        ngtcp2_vec v{d.data(), d.size()};
        // Stays 0 when the packet was filled with something else, such as acknowledgements. That
        // packet is still sent, and the datagram gets another try in the next round.
        int accepted = 0;
        n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, out, kTxSlot, &accepted, 0, 0, &v, 1, ts);
        // Kept while the congestion window is full; dropped only when the
        // library refuses it outright.
        if (n < 0 || accepted) pending_datagrams.pop_front();
        if (n < 0) continue;
      } else {
        n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, out, kTxSlot, ts);
        if (n < 0) return;
      }
      // ngtcp2 has nothing to send or may not send yet. A received packet, the timer or a new
      // command leads to the next flush.
      if (n == 0) break;
      queue_tx(ps.path, static_cast<std::size_t>(n));
    }
  }

  // Wrote leaves the packet length in n, which may be 0. Again asks for another round without a
  // packet, and Stop ends the writing for this flush.
  enum class FloodStep : std::uint8_t { Wrote, Again, Stop };
  FloodStep write_flood(std::uint8_t* out, ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::uint64_t ts,
                        ngtcp2_ssize& n) {
    auto& f = *flood;
    std::array<ngtcp2_vec, 2> v{};
    std::size_t cnt = 0;
    if (f.head_sent < f.head.size()) v[cnt++] = {f.head.data() + f.head_sent, f.head.size() - f.head_sent};
    if (f.filler_left > 0) {
      // With a filler of 16384 bytes and 20000 already sent, the next piece starts at 3616 and is
      // at most 12768 long, up to the end of the array.
      const std::size_t at = static_cast<std::size_t>(f.filler_sent % f.filler.size());
      v[cnt++] = {const_cast<std::uint8_t*>(f.filler.data() + at),
                  static_cast<std::size_t>(std::min<std::uint64_t>(f.filler_left, f.filler.size() - at))};
    }
    ngtcp2_ssize accepted = -1;
    n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out, kTxSlot, &accepted, 0, f.stream, v.data(), cnt, ts);
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      f.blocked = true;
      return FloodStep::Again;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The stream takes no more data. Marking the flood as done lets write_packets return to
      // ordinary traffic.
      f.head_sent = f.head.size();
      f.filler_left = 0;
      return FloodStep::Again;
    }
    if (n < 0) return FloodStep::Stop;
    if (accepted > 0) {
      auto left = static_cast<std::size_t>(accepted);
      // The head goes first: if 10 bytes were accepted and 4 of the head were left, 4 count for
      // the head and 6 for the filler.
      const std::size_t from_head = std::min(left, f.head.size() - f.head_sent);
      f.head_sent += from_head;
      const std::uint64_t from_filler = std::min<std::uint64_t>(f.filler_left, left - from_head);
      f.filler_left -= from_filler;
      f.filler_sent += from_filler;
      std::lock_guard lock(mu);
      rec.flooded += static_cast<std::uint64_t>(accepted);
    }
    return FloodStep::Wrote;
  }

  void arm_timer() {
    if (!conn || closed) return;
    const auto expiry = ngtcp2_conn_get_expiry(conn);
    // The largest value means that ngtcp2 has no deadline at present.
    if (expiry == UINT64_MAX) return;
    // A wait that fires earlier is left alone: its handler flushes, and that flush arms the later
    // deadline. This spares a timer change on most flushes.
    if (timer_armed && armed_expiry <= expiry) return;
    const auto now = now_ns();
    // Setting a new expiry aborts the pending wait. A deadline already past gives zero and fires
    // at once.
    timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    timer_armed = true;
    armed_expiry = expiry;
    timer.async_wait([this](boost::system::error_code ec) {
      // An aborted wait must leave timer_armed alone, as a newer wait may have set it.
      if (ec == asio::error::operation_aborted) return;
      timer_armed = false;
      if (ec || !conn || closed) return;
      // An error here, such as the idle timeout, ends the connection without a close packet.
      if (ngtcp2_conn_handle_expiry(conn, now_ns()) != 0) {
        closed = true;
        return;
      }
      flush();
    });
  }
};

QuicFace::QuicFace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Handlers hold raw pointers to the Impl, so the thread must be over before impl_ is freed. Posted
// commands that have not run by then are lost.
QuicFace::~QuicFace() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Everything is built on the calling thread and the io thread starts last, so the set-up needs no
// lock. On failure the Impl is destroyed, which closes the sockets bound so far.
Result<std::unique_ptr<QuicFace>> QuicFace::start(QuicFaceOptions options, const TestCertificates& certificates) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  gnutls_certificate_allocate_credentials(&impl->cred);
  const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(certificates.leaf_pem().data())),
                            static_cast<unsigned>(certificates.leaf_pem().size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(certificates.leaf_key_pem().data())),
                           static_cast<unsigned>(certificates.leaf_key_pem().size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(impl->cred, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0)
    return qel::fail(std::string("quic face: ") + gnutls_strerror(rv));
  const auto address = asio::ip::make_address(impl->opt.address);
  // Returns null when opening or binding fails; a refused buffer size is tolerated.
  auto bind_one = [&](std::uint16_t port) -> std::unique_ptr<Impl::Sock> {
    auto s = std::make_unique<Impl::Sock>(impl->io);
    boost::system::error_code ec;
    s->socket.open(address.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) s->socket.bind(udp::endpoint(address, port), ec);
    if (ec) return nullptr;
    // As the client's sockets: a burst at loopback speed must not overflow.
    s->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    s->socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    // Datagrams of one sender arrive joined; the control message says where
    // to cut. A kernel without it hands them one by one.
    const int gro = 1;
    (void)::setsockopt(s->socket.native_handle(), IPPROTO_UDP, UDP_GRO, &gro, sizeof gro);
    s->socket.non_blocking(true, ec);
    // Read back from the socket, because with port 0 the system picks the number.
    s->local = s->socket.local_endpoint(ec);
    return s;
  };
  auto main = bind_one(impl->opt.port);
  if (!main) return qel::fail("quic face: cannot bind the main port");
  impl->socks.push_back(std::move(main));
  // Hop ports are one consecutive range, as a node announces them.
  const std::size_t count = impl->opt.hop_port_count;
  // All hop ports must be free in one run, so each attempt draws a new base. With a count of zero
  // the loop is skipped.
  for (int attempt = 0; count > 0 && attempt < 50; ++attempt) {
    std::uint16_t base = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &base, sizeof base);
    // Gives a base from 20000 to 49999: a draw of 45000 becomes 35000.
    base = static_cast<std::uint16_t>(20000 + base % 30000);
    std::vector<std::unique_ptr<Impl::Sock>> hops;
    for (std::size_t i = 0; i < count; ++i) {
      auto s = bind_one(static_cast<std::uint16_t>(base + i));
      // One taken port spoils the whole range. The sockets bound in this attempt close when hops
      // goes out of scope.
      if (!s) break;
      hops.push_back(std::move(s));
    }
    if (hops.size() == count) {
      for (auto& h : hops) impl->socks.push_back(std::move(h));
      break;
    }
  }
  // At this point socks holds the main socket and either the full range or no hop socket at all.
  if (impl->socks.size() != count + 1) return qel::fail("quic face: cannot bind the hop ports");
  for (auto& s : impl->socks) impl->receive(s.get());
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    // Keeps run() from returning when no handler is pending; it ends when the destructor stops io.
    auto guard = asio::make_work_guard(raw->io);
    raw->io.run();
  });
  return std::unique_ptr<QuicFace>(new QuicFace(std::move(impl)));
}

std::uint16_t QuicFace::port() const { return impl_->socks.front()->socket.local_endpoint().port(); }

boost::asio::any_io_executor QuicFace::executor() const { return impl_->io.get_executor(); }

std::vector<std::uint16_t> QuicFace::hop_ports() const {
  std::vector<std::uint16_t> out;
  // Starts at 1, as the main socket comes first. The order is that of binding, so the ports rise
  // by one.
  for (std::size_t i = 1; i < impl_->socks.size(); ++i) out.push_back(impl_->socks[i]->socket.local_endpoint().port());
  return out;
}

// The copy is made under the lock, so the caller gets a consistent snapshot that later traffic
// does not change.
QuicFace::Record QuicFace::record() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rec;
}

// The bytes are neither checked nor framed as control messages, which lets a test send malformed
// ones.
void QuicFace::send_control(Bytes bytes) {
  asio::post(impl_->io, [impl = impl_.get(), b = std::move(bytes)]() mutable {
    impl->queue_data(std::move(b));
    impl->flush();
  });
}

void QuicFace::send_datagram(Bytes datagram) {
  asio::post(impl_->io, [impl = impl_.get(), d = std::move(datagram)] {
    // Until the CONNECT has been answered there is no tunnel, and the datagram is dropped without
    // notice.
    if (!impl->conn || impl->closed || impl->connect_stream < 0 || !impl->responded) return;
    Bytes out;
    ByteWriter w(out);
    // The prefix is the stream ID divided by four. Client request streams are numbered 0, 4, 8, so
    // stream 8 is written as 2.
    w.varint(static_cast<std::uint64_t>(impl->connect_stream) / 4);
    w.bytes(d);
    if (impl->pending_datagrams.size() >= 8192) return;
    impl->pending_datagrams.push_back(std::move(out));
    impl->flush();
  });
}

void QuicFace::send_datagrams(std::vector<Bytes> datagrams) {
  auto queue = [impl = impl_.get(), ds = std::move(datagrams)] {
    if (!impl->conn || impl->closed || impl->connect_stream < 0 || !impl->responded) return;
    for (const auto& d : ds) {
      // A full queue drops the rest of the list; what was queued before still goes out in the one
      // flush below.
      if (impl->pending_datagrams.size() >= 8192) break;
      Bytes out;
      ByteWriter w(out);
      w.varint(static_cast<std::uint64_t>(impl->connect_stream) / 4);
      w.bytes(d);
      impl->pending_datagrams.push_back(std::move(out));
    }
    impl->flush();
  };
  // On the face's own thread (the device read straight after a receive)
  // they leave in the same packet as that receive's acknowledgement.
  if (impl_->io.get_executor().running_in_this_thread()) queue();
  else asio::post(impl_->io, std::move(queue));
}

// The list is copied into the handler and encoded on the io thread, so the caller may change it
// after the call.
void QuicFace::send_control(const std::vector<core::ControlMessage>& messages) {
  asio::post(impl_->io, [impl = impl_.get(), messages] {
    impl->queue_control(messages);
    impl->flush();
  });
}

void QuicFace::end_stream() {
  asio::post(impl_->io, [impl = impl_.get()] {
    // Payloads already queued go out before the end. If no CONNECT has arrived yet, the request
    // stays noted and read_data finds it later.
    impl->end_requested = true;
    if (impl->h3 && impl->connect_stream >= 0) nghttp3_conn_resume_stream(impl->h3, impl->connect_stream);
    impl->flush();
  });
}

void QuicFace::close_connection(std::uint64_t code, std::string reason) {
  asio::post(impl_->io, [impl = impl_.get(), code, reason = std::move(reason)] { impl->app_close(code, reason); });
}

}  // namespace qel::testnode
