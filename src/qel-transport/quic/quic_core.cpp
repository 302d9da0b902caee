/*
 * Wraps one ngtcp2 client connection and its GnuTLS session as a state machine without I/O:
 * packets, the time and the sink are passed in. create() sets up both libraries and registers the
 * callbacks. on_packet() and on_expiry() feed ngtcp2, whose callbacks update streams, datagrams
 * and flags; write() turns queued work into packets for the sink. Stream bytes and datagrams wait
 * in their queues until the next write(). Errors go through fail() to finish(), which records the
 * close once; after that, reading, writing and queueing do nothing. There is no lock here, so
 * callers must serialise the calls.
 */
#include "qel-transport/quic/quic_core.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstring>
#include <fmt/format.h>

#include "qel-observe/log.hpp"
#include "qel-observe/targets.hpp"
#include "qel-transport/quic/quic_tls.hpp"

namespace qel::transport::quic {

// The destructor's body runs before the members are destroyed, so the credentials in config
// outlive the session that uses them.
struct QuicCore::Tls {
  ClientSessionSlot slot;
  std::shared_ptr<const TlsClientConfig> config;  // owns the credentials
  gnutls_session_t session = nullptr;
  ~Tls() {
    if (session) gnutls_deinit(session);
  }
};

namespace {

QuicCore* self_of(void* user_data) { return static_cast<QuicCore*>(user_data); }

void rand_cb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, destlen); }

// Makes a further connection id for the node to address us by, with its stateless reset token.
// Both must be unpredictable, so a failed random call is reported to ngtcp2 instead of using
// unfilled bytes. stray_reason() later finds these ids through ngtcp2's own list.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// Lets the ngtcp2 crypto helper get from the TLS session to its connection; create() fills in
// user_data once the connection exists.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ngtcp2_conn*>(ref->user_data); }

// The result points into `ep`, which must outlive it. The cast is there because ngtcp2's struct
// has a non-const pointer.
ngtcp2_addr to_addr(const udp_endpoint& ep) {
  ngtcp2_addr a;
  a.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data()));
  a.addrlen = static_cast<ngtcp2_socklen>(ep.size());
  return a;
}

}  // namespace

// ngtcp2 calls these from inside the core's own calls into it, so they run under the same
// serialisation as their caller. Each answers 0 to let ngtcp2 go on; a failure is recorded in the
// core's state.
struct QuicCore::Callbacks {
  static int handshake_completed(ngtcp2_conn*, void* ud) {
    auto* s = self_of(ud);
    s->handshake_done_ = true;
    s->changed_ = true;
    return 0;
  }
  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    self_of(ud)->handshake_confirmed_ = true;
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void*) {
    auto* s = self_of(ud);
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    // Until deliver_pending() has run with a handler set, data is copied into the queue, since
    // ngtcp2's buffer lasts only for this call. No flow-control credit is returned for queued
    // bytes, so the stream's window bounds what the node can make us hold.
    if (s->handler_ && s->delivering_)
      s->deliver_data(id, ByteView(data, len), fin);
    else
      s->pending_events_.push_back({PendingEvent::Kind::Data, id, Bytes(data, data + len), fin, 0});
    s->changed_ = true;
    return 0;
  }
  static int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    auto* s = self_of(ud);
    auto it = s->streams_.find(id);
    if (it == s->streams_.end()) return 0;
    auto& st = it->second;
    // ngtcp2 may need the bytes again for a retransmission, so a chunk is freed only when
    // acknowledged as a whole. With chunks of 100 and 50 bytes from offset 0, an acknowledgement
    // up to 120 drops the first and moves front_offset to 100; the second ends at 150 and stays.
    st.acked = std::max(st.acked, offset + len);
    while (!st.chunks.empty() && st.front_offset + st.chunks.front().size() <= st.acked) {
      st.front_offset += st.chunks.front().size();
      st.chunks.pop_front();
    }
    return 0;
  }
  static int stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    auto* s = self_of(ud);
    if (s->handler_ && s->delivering_)
      s->handler_->on_remote_stream_open(id);
    else
      s->pending_events_.push_back({PendingEvent::Kind::Open, id, {}, false, 0});
    return 0;
  }
  static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    auto* s = self_of(ud);
    // Later write_stream() calls for this id return false. The handler hears of the close only
    // when it carries an application error code.
    s->streams_.erase(id);
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) s->stream_reset_event(id, code);
    s->changed_ = true;
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    auto* s = self_of(ud);
    s->stream_reset_event(id, code);
    s->changed_ = true;
    return 0;
  }
  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    // finish() keeps the first close it gets, so an error that ngtcp2 returns afterwards does not
    // replace this text.
    self_of(ud)->finish({CloseInfo::Kind::Other, 0, {}, "reset by peer"});
    return 0;
  }
  static int recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
    auto* s = self_of(ud);
    // Counted before the push, whatever the ring answers.
    ++s->counters_.datagrams_received;
    (void)s->datagram_in_->push(ByteView(data, len));
    return 0;
  }
  static int lost_datagram(ngtcp2_conn*, uint64_t, void* ud) {
    // ngtcp2 keeps no lost-packet count; a tunnel packet carries one datagram.
    ++self_of(ud)->counters_.lost_packets;
    return 0;
  }
  static int extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    auto* s = self_of(ud);
    // write() also clears the flag for every stream at its start; this covers credit that arrives
    // in between.
    if (auto it = s->streams_.find(id); it != s->streams_.end()) it->second.blocked = false;
    return 0;
  }
};

QuicCore::QuicCore(const udp_endpoint& local, const udp_endpoint& remote)
    : remote_(remote), local_(local), datagram_in_(std::make_shared<DatagramRing>(kDatagramReceiveQueue)) {}

QuicCore::~QuicCore() {
  // tls_ is a member and is destroyed after this body, so the connection goes before the session
  // it points to.
  if (conn_) ngtcp2_conn_del(conn_);
}

// Builds in a fixed order: TLS session, callbacks, settings, connection, then the links between
// session and connection. Any failure returns early, and the two unique pointers release what was
// made so far. No packet is produced here; the first write() sends the handshake's opening.
Result<std::unique_ptr<QuicCore>> QuicCore::create(const udp_endpoint& local, const udp_endpoint& remote,
                                                  const std::string& server_name, const QuicSettings& config,
                                                  Timestamp now) {
  std::unique_ptr<QuicCore> self(new QuicCore(local, remote));
  self->send_buf_.resize(65536);

  auto tls = std::make_unique<Tls>();
  tls->config = config.client_config;
  if (!tls->config) return qel::fail("tls: no client configuration");
  if (auto r = make_client_session(tls->session, *tls->config, server_name, &tls->slot); !r)
    return std::unexpected(r.error());

  // The handshake, encryption and key updates go to ngtcp2's crypto helper; streams, datagrams and
  // connection state go to Callbacks.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = &Callbacks::handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = &Callbacks::recv_stream_data;
  cb.handshake_confirmed = &Callbacks::handshake_confirmed;
  cb.acked_stream_data_offset = &Callbacks::acked_stream_data_offset;
  cb.stream_open = &Callbacks::stream_open;
  cb.stream_close = &Callbacks::stream_close;
  cb.recv_stateless_reset = &Callbacks::recv_stateless_reset;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = &Callbacks::stream_reset;
  cb.extend_max_stream_data = &Callbacks::extend_max_stream_data;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = &Callbacks::recv_datagram;
  cb.lost_datagram = &Callbacks::lost_datagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_cid dcid, scid;
  // QUIC requires the client's first destination id to be at least 8 random bytes. Our own id has
  // the fixed length kScidLength because short headers carry no id length: stray_reason() has to
  // know it to cut the id out.
  dcid.datalen = 18;
  scid.datalen = kScidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // ngtcp2 measures all times against this, so later `now` values must come from the same clock.
  settings.initial_ts = now;
  // ngtcp2 0.12 has no initial congestion window setting: the controller
  // starts from the library's default window, not 240000 (bbr) or 12000
  // (cubic).
  settings.cc_algo = config.congestion == Congestion::Bbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = kMaxUdpPayload;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 4;
  params.initial_max_streams_uni = 3;
  // Each stream may have 1250000 bytes outstanding until release_credit() extends its window.
  params.initial_max_stream_data_bidi_local = 1250000;
  params.initial_max_stream_data_bidi_remote = 1250000;
  params.initial_max_stream_data_uni = 1250000;
  // The largest value a QUIC variable-length integer can hold, so in practice the windows of the
  // single streams are what limit the node.
  params.initial_max_data = (std::uint64_t{1} << 62) - 1;
  // ngtcp2 counts in nanoseconds: 30000 here becomes 30 seconds.
  params.max_idle_timeout = config.idle_timeout_ms * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = 65535;
  // Lets the node supply spare connection ids; migrate() needs an unused one to change paths.
  params.active_connection_id_limit = 8;
  // The socket reads datagrams into slots of this size.
  params.max_udp_payload_size = HopSocket::kReceiveSlot;

  const ngtcp2_path path{to_addr(self->local_), to_addr(remote), nullptr};
  int rv = ngtcp2_conn_client_new(&self->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, self.get());
  if (rv != 0) return qel::fail(ngtcp2_strerror(rv));
  // The session was made before the connection, so its back reference can be filled only now. It
  // must be in place before the first packet is written or read, as the crypto helper follows it
  // during the handshake.
  tls->slot.ref.get_conn = get_conn;
  tls->slot.ref.user_data = self->conn_;
  ngtcp2_conn_set_tls_native_handle(self->conn_, tls->session);
  self->tls_ = std::move(tls);
  return self;
}

// Used for a reset by the node and for a close with an error code, so a handler can hear of the
// same stream twice.
void QuicCore::stream_reset_event(std::int64_t id, std::uint64_t code) {
  if (handler_ && delivering_)
    handler_->on_stream_reset(id, code);
  else
    pending_events_.push_back({PendingEvent::Kind::Reset, id, {}, false, code});
}

void QuicCore::deliver_pending() {
  // From here on, events go straight to a handler that is set. With none set, the queue is left as
  // it is.
  delivering_ = true;
  if (!handler_) return;
  // Moved out first, so a handler that calls back into the core cannot change the list being
  // walked.
  auto events = std::move(pending_events_);
  pending_events_.clear();
  for (auto& e : events) {
    switch (e.kind) {
      case PendingEvent::Kind::Data: deliver_data(e.id, e.data, e.fin); break;
      case PendingEvent::Kind::Reset: handler_->on_stream_reset(e.id, e.code); break;
      case PendingEvent::Kind::Open: handler_->on_remote_stream_open(e.id); break;
    }
  }
  changed_ = true;
}

// The handler answers how many bytes it keeps. Of 1000 bytes with 300 kept, credit for 700 goes
// back at once, and the owner returns the other 300 through release_credit() when it has used
// them. The clamp keeps the subtraction from wrapping if the handler answers too much.
void QuicCore::deliver_data(std::int64_t id, ByteView data, bool fin) {
  const std::size_t kept = std::min(handler_->on_stream_data(id, data, fin), data.size());
  release_credit(id, data.size() - kept);
}

void QuicCore::release_credit(std::int64_t id, std::size_t n) {
  if (n == 0 || !conn_ || close_) return;
  // A stream that has ended takes no more credit; ngtcp2 says so and no harm.
  (void)ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  // The connection has a window of its own, which these bytes used as well, so it is extended even
  // when the stream has gone.
  ngtcp2_conn_extend_max_offset(conn_, n);
}

// Checks a datagram before ngtcp2 sees it, because some of ngtcp2's refusals would end the
// connection over a packet that is not ours. nullopt means pass it on; a text is the reason to
// drop it.
std::optional<std::string_view> QuicCore::stray_reason(ByteView data) const {
  if (data.empty()) return "empty datagram";
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLength);
  // A version we do not speak still names its connection ids: a Version
  // Negotiation for our Initial goes on to ngtcp2.
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return "unreadable header";
  std::array<ngtcp2_cid, 16> scids{};
  // With more ids than the array holds, the comparison cannot be made, so ngtcp2 decides.
  if (ngtcp2_conn_get_num_scid(conn_) > scids.size()) return std::nullopt;
  const std::size_t n = ngtcp2_conn_get_scid(conn_, scids.data());
  for (std::size_t i = 0; i < n; ++i) {
    if (scids[i].datalen == vc.dcidlen && std::memcmp(scids[i].data, vc.dcid, vc.dcidlen) == 0) return std::nullopt;
  }
  // A node's stateless reset looks like a short-header packet to an id that
  // is not ours: only ngtcp2 can tell it by its token, and it drops the rest.
  if ((data[0] & 0x80) == 0) return std::nullopt;
  return "unknown connection id";
}


void QuicCore::drop_stray(std::string_view why) {
  // Logged at 1, 2, 4, 8 ... so that a flood writes a few lines, not one each.
  const std::uint64_t n = ++counters_.stray_packets;
  if ((n & (n - 1)) == 0)
    observe::log_debug(observe::kUdpSocketTarget, {observe::Field{"reason", std::string(why)},
                                                   observe::Field{"dropped", std::to_string(n)}},
                       "stray packet dropped");
}

void QuicCore::on_packet(const udp_endpoint& from, ByteView data, PacketSink& sink, Timestamp now) {
  if (close_) return;
  // Counts strays as well, since it comes before the check.
  counters_.bytes_received += data.size();
  if (auto why = stray_reason(data)) return drop_stray(*why);
  // The old socket keeps receiving after a move, and ngtcp2 knows only the
  // path it sends on.
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
  const ngtcp2_path path{current->local, to_addr(from), nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now);
  if (rv == 0) return;
  // ngtcp2 drops what it cannot decrypt itself and answers 0; of its
  // refusals only this one names the packet alone. The others end the
  // connection as its documentation says (an empty datagram, refused with
  // INVALID_ARGUMENT, never gets here).
  if (rv == NGTCP2_ERR_DISCARD_PKT) return drop_stray(ngtcp2_strerror(rv));
  fail(rv, &sink, now);
}

// Handles due timers such as loss detection and idle time-out. It builds no ordinary packets; what
// it makes due leaves at the next write(), so the caller should follow with one.
void QuicCore::on_expiry(PacketSink& sink, Timestamp now) {
  if (close_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) fail(rv, &sink, now);
}

Timestamp QuicCore::expiry() const {
  if (close_) return kNoExpiry;
  return ngtcp2_conn_get_expiry(conn_);
}

void QuicCore::move_local(const udp_endpoint& local, Timestamp now) {
  if (close_) return;
  // Stored first because migrate() reads it. The pending flag lasts until a migration is accepted
  // or the address is replaced, and write() retries while it is set.
  local_ = local;
  migrate_pending_ = true;
  migrate(now);
}

void QuicCore::migrate(Timestamp now) {
  if (!migrate_pending_) return;
  const ngtcp2_path path{to_addr(local_), to_addr(remote_), nullptr};
  const int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, now);
  // Before the handshake is confirmed ngtcp2 refuses; the next write tries
  // again. Other refusals (no spare connection id) keep the old connection
  // id on the new socket, which the node sees as a NAT rebinding.
  if (rv == NGTCP2_ERR_INVALID_STATE && !handshake_confirmed_) return;
  if (rv != 0) {
    ngtcp2_addr a = to_addr(local_);
    ngtcp2_conn_set_local_addr(conn_, &a);
  }
  migrate_pending_ = false;
}

// Tries to build one packet for the first unblocked stream that has unsent bytes or an unsent end
// mark. Idle means no stream has work, Skip that the caller should try again, Done that nothing
// can go out now, and Packet that `len` bytes are in `out`. For Failed, `len` holds the ngtcp2
// error with its sign turned.
QuicCore::Step QuicCore::write_stream_packet(std::uint8_t* out, std::size_t room, Timestamp now, std::size_t& len) {
  Stream* stream = nullptr;
  std::int64_t stream_id = -1;
  for (auto& [id, st] : streams_) {
    if (!st.blocked && (st.sent < st.queued || (st.fin && !st.fin_sent))) {
      stream = &st;
      stream_id = id;
      break;
    }
  }
  if (!stream) return Step::Idle;
  std::array<ngtcp2_vec, 16> vec{};
  std::size_t nvec = 0;
  // Walks the chunks by stream offset to find the unsent part. With chunks of 100 and 50 bytes
  // from offset 0 and 120 sent, the first chunk is passed over and the second is entered at byte
  // 20, offering 30.
  std::uint64_t off = stream->front_offset;
  for (auto& c : stream->chunks) {
    const std::uint64_t end = off + c.size();
    if (end > stream->sent && nvec < vec.size()) {
      const std::size_t skip = stream->sent > off ? static_cast<std::size_t>(stream->sent - off) : 0;
      vec[nvec++] = {c.data() + skip, c.size() - skip};
    }
    off = end;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize accepted = -1;
  const uint32_t flags = stream->fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0;
  const ngtcp2_ssize n =
      ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, room, &accepted, flags, stream_id, vec.data(), nvec, now);
  if (n < 0) {
    // The stream cannot send now or has gone. Marking it lets the next round choose another
    // stream; without the mark the loop would pick this one again.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      stream->blocked = true;
      return Step::Skip;
    }
    len = static_cast<std::size_t>(-n);
    return Step::Failed;
  }
  // ngtcp2 leaves -1 here when the packet carries no data of this stream, for example only
  // acknowledgements. Zero is a real answer: an end mark without bytes.
  if (accepted >= 0) {
    stream->sent += static_cast<std::uint64_t>(accepted);
    if (stream->fin && stream->sent == stream->queued) stream->fin_sent = true;
  } else if (n == 0) {
    // Nothing was written, so this stream is set aside for the rest of the write() and other
    // streams or datagrams get their turn.
    stream->blocked = true;
    return Step::Skip;
  }
  len = static_cast<std::size_t>(n);
  return n == 0 ? Step::Done : Step::Packet;
}

void QuicCore::pop_datagram() {
  // The size is taken off before the entry goes, so the count that datagram_room() waits on
  // matches the queue.
  datagrams_out_bytes_ -= datagrams_out_.front().size();
  datagram_buffers_.give(datagrams_out_.pop_front());
}

QuicCore::Step QuicCore::write_datagram_packet(std::uint8_t* out, std::size_t room, Timestamp now,
                                               std::size_t& len) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = 0;
  // With no datagram waiting, ngtcp2 can still have acknowledgements, handshake data or probes to
  // send.
  if (datagrams_out_.empty()) {
    n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, out, room, now);
  } else {
    const Bytes& d = datagrams_out_.front();
    ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
    int accepted = 0;
    n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, out, room, &accepted, 0, next_datagram_id_, &v, 1, now);
    // ngtcp2 refuses this datagram itself. Dropping it keeps it from blocking those behind it.
    if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
      pop_datagram();
      return Step::Skip;
    }
    // A packet can go out without the datagram when other frames filled it; the datagram then
    // stays at the head for another try, and the third such packet gives it up. A result of 0
    // means nothing could be sent, and does not count as a try.
    if (n >= 0 && accepted) {
      ++next_datagram_id_;
      ++counters_.datagrams_sent;
      pop_datagram();
      datagram_stall_ = 0;
    } else if (n > 0 && ++datagram_stall_ > 2) {
      // It does not fit the path any more (a smaller MTU): drop it.
      pop_datagram();
      datagram_stall_ = 0;
    }
  }
  if (n < 0) {
    len = static_cast<std::size_t>(-n);
    return Step::Failed;
  }
  len = static_cast<std::size_t>(n);
  return n == 0 ? Step::Done : Step::Packet;
}

// Builds packets directly in send_buf_, one behind another, until ngtcp2 has nothing more, the
// sink refuses or the round limit is reached. Streams come first: datagrams are tried when no
// stream has work left.
void QuicCore::write(PacketSink& sink, Timestamp now) {
  if (close_) return;
  migrate(now);
  // Blocks from an earlier call may have cleared since, so each stream gets a new try.
  for (auto& [id, st] : streams_) st.blocked = false;
  // Packets of one size go out together as one segmented send; a smaller
  // packet ends the batch. Room for the largest packet, path MTU probes
  // included: ngtcp2 keeps ordinary packets within the path's size itself.
  const std::size_t max_udp = kMaxUdpPayload;
  std::size_t batch_len = 0, segment = 0;
  bool open = true;  // the sink takes more
  auto flush_batch = [&] {
    if (batch_len != 0) open = sink.send(ByteView(send_buf_.data(), batch_len), segment);
    batch_len = 0;
    segment = 0;
  };
  // Bounds the time one call holds the caller's lock. Rounds that end in Skip count too.
  for (int round = 0; round < 256 && open; ++round) {
    // Flushes before building if the largest packet might not fit behind the batch or the batch
    // has its full number of segments. The max() avoids dividing by zero while the batch is empty.
    if (batch_len + max_udp > send_buf_.size() || batch_len / std::max<std::size_t>(segment, 1) >= kMaxSegments)
      flush_batch();
    if (!open) break;
    std::uint8_t* out = send_buf_.data() + batch_len;
    std::size_t len = 0;
    Step step = write_stream_packet(out, max_udp, now, len);
    if (step == Step::Idle) step = write_datagram_packet(out, max_udp, now, len);
    if (step == Step::Skip) continue;
    if (step == Step::Failed) {
      // ngtcp2 already counts these packets as sent, and fail() writes its close packet at the
      // start of the same buffer, so they have to leave first.
      flush_batch();
      fail(-static_cast<int>(len), &sink, now);
      return;
    }
    if (step == Step::Done) break;
    ++counters_.sent_packets;
    counters_.bytes_sent += len;
    // Only the last segment of a batch may be shorter. Packets of 1200, 1200 and 800 bytes go out
    // as one send of 3200 with segment size 1200, and the next packet starts a new batch.
    if (segment == 0) {
      segment = len;
      batch_len = len;
    } else if (len == segment) {
      batch_len += len;
    } else if (len < segment) {
      batch_len += len;
      flush_batch();
    } else {
      // Larger than the batch's segments: it starts a batch of its own.
      open = sink.send(ByteView(send_buf_.data(), batch_len), segment);
      // The packet was built behind the batch and now becomes the start of the next one. memmove
      // is needed because the ranges can overlap: after a batch of 1200 bytes, a 1400-byte packet
      // at offset 1200 reaches into its own new place.
      std::memmove(send_buf_.data(), out, len);
      batch_len = len;
      segment = len;
    }
  }
  flush_batch();
  count_congestion();
}

// UINT64_MAX stands for no recovery so far. The last start seen is remembered, so repeated writes
// within one recovery add nothing.
void QuicCore::count_congestion() {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // ngtcp2 counts no congestion events: each new recovery start is one.
  if (st.congestion_recovery_start_ts != UINT64_MAX && st.congestion_recovery_start_ts != last_recovery_ts_) {
    if (last_recovery_ts_ != 0 || st.congestion_recovery_start_ts != 0) ++counters_.congestion_events;
    last_recovery_ts_ = st.congestion_recovery_start_ts;
  }
}

// Overwrites send_buf_ from its start, so a batch in it must have been sent before. If ngtcp2
// produces no packet, nothing is sent and the caller still finishes the connection.
void QuicCore::write_close(const void* ccerr, PacketSink* sink, Timestamp now) {
  if (!sink) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, send_buf_.data(), send_buf_.size(),
                                                    static_cast<const ngtcp2_connection_close_error*>(ccerr), now);
  if (n > 0) (void)sink->send(ByteView(send_buf_.data(), static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
}

// Turns an ngtcp2 error into the recorded close. If the node closed first or the idle time ran
// out, no packet is sent; other errors are announced to the node before finish().
void QuicCore::fail(int liberr, PacketSink* sink, Timestamp now) {
  if (close_) return;
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error peer;
    ngtcp2_conn_get_connection_close_error(conn_, &peer);
    const std::string reason(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
    // An application close keeps code and reason apart, and QuicConnection::handshake() formats
    // them. A transport close gets its full text here: code 296 reads "closed by peer: transport
    // error 0x128", followed by the reason if there is one.
    if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      finish({CloseInfo::Kind::PeerApplication, peer.error_code, reason, {}});
    } else {
      std::string text = fmt::format("closed by peer: transport error {:#x}", peer.error_code);
      if (!reason.empty()) text += ": " + reason;
      finish({CloseInfo::Kind::Other, peer.error_code, reason, std::move(text)});
    }
    return;
  }
  // By the QUIC standard an idle connection ends silently on both sides.
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    finish({CloseInfo::Kind::Other, 0, {}, "timed out"});
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    const auto alert = static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_));
    const char* name = gnutls_alert_get_name(alert);
    // A refused pin reads as on the TLS transport, not as the alert it sent.
    const int verdict = tls_ ? tls_->slot.certificate_verdict : 0;
    text = fmt::format("the cryptographic handshake failed: {}",
                       verdict < 0 ? handshake_error_text(tls_->session, verdict, true)
                                   : std::string(name ? name : "handshake failure"));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    text = ngtcp2_strerror(liberr);
  }
  // Tell the node, so that it does not wait for its idle time-out.
  write_close(&ccerr, sink, now);
  finish({CloseInfo::Kind::Other, 0, {}, std::move(text)});
}

// Sets close_, and the first caller wins. The change flag wakes those waiting on the connection,
// the emptied queue frees senders waiting for room, and closing the ring ends a pending receive.
void QuicCore::finish(CloseInfo info) {
  if (close_) return;
  close_ = std::move(info);
  changed_ = true;
  datagrams_out_.clear();
  datagrams_out_bytes_ = 0;
  datagram_in_->close();
}

void QuicCore::close_application(std::uint64_t code, std::string_view reason, PacketSink& sink, Timestamp now) {
  if (close_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  // The close packet is written before finish(), while the connection still counts as open.
  // handshake() then reports "closed" for an application close from our side.
  write_close(&ccerr, &sink, now);
  finish({CloseInfo::Kind::Other, code, std::string(reason), "closed"});
}

std::string QuicCore::alpn() const {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(tls_->session, &p) != 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

// Uses the RFC 5705 exporter without a context, so the node derives the same 32 bytes from the
// same session and label.
Result<std::array<std::uint8_t, 32>> QuicCore::export_keying_material(std::string_view label) const {
  std::array<std::uint8_t, 32> out{};
  if (gnutls_prf_rfc5705(tls_->session, label.size(), label.data(), 0, nullptr, out.size(),
                         reinterpret_cast<char*>(out.data())) != 0)
    return qel::fail("keying material export failed");
  return out;
}

std::optional<std::int64_t> QuicCore::open_uni_stream() {
  std::int64_t id = -1;
  if (close_ || ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return std::nullopt;
  // Creates the stream's empty record; write_stream() refuses ids that have none.
  streams_[id];
  return id;
}

std::optional<std::int64_t> QuicCore::open_bidi_stream() {
  std::int64_t id = -1;
  if (close_ || ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return std::nullopt;
  streams_[id];
  return id;
}

// Queues only; the bytes leave at a later write(). Empty data with fin is valid and sends just the
// end mark. After fin, or for an id without a record, the answer is false and the data is dropped.
bool QuicCore::write_stream(std::int64_t id, Bytes data, bool fin) {
  if (close_) return false;
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.fin) return false;
  auto& st = it->second;
  st.queued += data.size();
  if (!data.empty()) st.chunks.push_back(std::move(data));
  st.fin = fin;
  return true;
}

// Gives the largest datagram that fits one packet on the current path. With 1200 bytes of UDP
// payload and an 8-byte node id, the overhead is 1 + 8 + 4 + 16 + 1 + 2 = 32, which leaves 1168.
// The result can change with the path, so queue_datagram() asks again each time.
std::optional<std::size_t> QuicCore::max_datagram_payload() const {
  if (!handshake_done_) return std::nullopt;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!p || p->max_datagram_frame_size == 0) return std::nullopt;
  const std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
  // Short header, packet number, AEAD tag, then the frame's type and length.
  const std::size_t overhead = 1 + dcid->datalen + 4 + 16 + 1 + 2;
  std::size_t room = udp > overhead ? udp - overhead : 0;
  // The node's limit covers the whole frame, so its type byte and 2-byte length come off: 65535
  // allows 65532.
  const std::size_t frame_limit = p->max_datagram_frame_size > 3 ? p->max_datagram_frame_size - 3 : 0;
  return std::min(room, frame_limit);
}

QuicCore::DatagramResult QuicCore::queue_datagram(ByteView prefix, ByteView payload) {
  if (close_) return DatagramResult::Closed;
  const auto limit = max_datagram_payload();
  if (!limit) return DatagramResult::Unsupported;
  const std::size_t size = prefix.size() + payload.size();
  if (size > *limit) return DatagramResult::TooLarge;
  // The buffer comes from the pool that pop_datagram() gives back to, which saves an allocation
  // per datagram.
  Bytes datagram = datagram_buffers_.take(size);
  datagram.insert(datagram.end(), prefix.begin(), prefix.end());
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  datagrams_out_bytes_ += datagram.size();
  datagrams_out_.push_back(std::move(datagram));
  return DatagramResult::Queued;
}

// Reads ngtcp2's current values at the time of the call, while the counters are totals kept by
// this class.
QuicStatsSnapshot QuicCore::stats() const {
  QuicStatsSnapshot s;
  s.counters = counters_;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  s.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  s.cwnd = st.cwnd;
  s.mtu = static_cast<std::uint16_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  return s;
}

SocketAddr to_socket_addr(const udp_endpoint& ep) {
  SocketAddr a;
  if (ep.address().is_v4()) {
    a.ip = IpAddr(ep.address().to_v4().to_bytes());
  } else {
    a.ip = IpAddr(ep.address().to_v6().to_bytes());
    // Link-local IPv6 addresses mean nothing without their interface, so the scope travels with
    // them here and back in to_udp_endpoint().
    a.scope_id = ep.address().to_v6().scope_id();
  }
  a.port = ep.port();
  return a;
}

udp_endpoint to_udp_endpoint(const SocketAddr& a) {
  const auto b = a.ip.octets();
  // An IPv4 address takes the first 4 octets, an IPv6 address all 16.
  if (a.ip.family() == IpFamily::V4) {
    boost::asio::ip::address_v4::bytes_type v4{};
    std::copy_n(b.begin(), 4, v4.begin());
    return udp_endpoint(boost::asio::ip::address_v4(v4), a.port);
  }
  boost::asio::ip::address_v6::bytes_type v6{};
  std::copy_n(b.begin(), 16, v6.begin());
  return udp_endpoint(boost::asio::ip::address_v6(v6, a.scope_id), a.port);
}

}  // namespace qel::transport::quic
