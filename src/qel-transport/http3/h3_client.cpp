/*
 * Speaks the client side of HTTP/3 for a single extended CONNECT. `start_locked` opens our control
 * and QPACK streams, `send_request_locked` writes the request, and `send_data_locked` then adds
 * DATA frames to the same stream. In the other direction the connection calls `on_stream_data`,
 * which sends request-stream bytes to `on_request_data` and the node's unidirectional streams to
 * `on_uni_data`. What a reader needs lands in the shared `RequestState`. A rule broken by the node
 * ends in `breach`, which closes the connection and makes later data be dropped.
 */
#include "qel-transport/http3/h3_client.hpp"

#include "qel-transport/http3/field_section.hpp"

#include <nghttp3/nghttp3.h>

#include <charconv>

namespace qel::transport::http3 {

namespace {

// Moves the bytes of one varint from `data` into `buf` (at most 8); its
// value once whole, and `buf` is empty again.
std::optional<std::uint64_t> gather_varint(Bytes& buf, ByteView& data) {
  // Bytes are taken one at a time because a varint may be split between two deliveries. What has
  // been read so far stays in `buf`, so the caller must pass the same buffer again to carry on.
  while (!data.empty()) {
    buf.push_back(data.front());
    data = data.subspan(1);
    if (buf.size() == varint_len_from_first(buf.front())) {
      // The top two bits of the first byte give the length and are masked off, and the rest is
      // big-endian. For 0x41 0x00 the length is 2, and the value is (1 << 8) | 0 = 256.
      std::uint64_t v = buf.front() & 0x3f;
      for (std::size_t i = 1; i < buf.size(); ++i) v = (v << 8) | buf[i];
      buf.clear();
      return v;
    }
  }
  return std::nullopt;
}

void put_varint(std::uint64_t v, Bytes& out) {
  ByteWriter w(out);
  w.varint(v);
}

// HTTP/2 frame types that RFC 9114 section 7.2.8 reserves.
bool http2_only_frame(std::uint64_t type) { return type == 0x2 || type == 0x6 || type == 0x8 || type == 0x9; }

// CANCEL_PUSH, GOAWAY and MAX_PUSH_ID: a single varint, so at most 8 bytes.
bool single_varint_frame(std::uint64_t type) { return type == 0x3 || type == 0x7 || type == 0xd; }

// Frames that belong on the control stream (or nowhere) and never on a
// request stream.
bool control_only_frame(std::uint64_t type) {
  return type == kFrameSettings || single_varint_frame(type) || type == 0x5 || http2_only_frame(type);
}

}  // namespace

// Three states follow from the members: no `type_` means the type is being read, `type_` without
// `in_payload_` means the length is, and `in_payload_` means `left_` payload bytes are still to
// come. The bytes 00 03 61 62 63 give a Start of type 0 and length 3, a Payload of three bytes and
// an End on three successive calls.
std::optional<FrameReader::Event> FrameReader::next(ByteView& data) {
  if (in_payload_) {
    // This test comes before the one for empty data, so a frame whose last byte ends the delivery
    // still gets its End at once. A frame of length 0 gives Start and End with no Payload between
    // them.
    if (left_ == 0) {
      in_payload_ = false;
      const std::uint64_t type = *type_;
      type_.reset();
      return Event{Kind::End, type, 0, {}};
    }
    if (data.empty()) return std::nullopt;
    // The minimum is taken in 64 bits, since a frame may announce a length up to 2^62 - 1; only
    // the result, bounded by `data.size()`, is narrowed.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size()));
    const Event e{Kind::Payload, *type_, 0, data.first(n)};
    data = data.subspan(n);
    left_ -= n;
    return e;
  }
  if (!type_) {
    // Once read, the type is kept in `type_`, so if the data ends inside the length the next call
    // resumes there. Both varints can share `varint_` because it is emptied after each one.
    type_ = gather_varint(varint_, data);
    if (!type_) return std::nullopt;
  }
  const auto length = gather_varint(varint_, data);
  if (!length) return std::nullopt;
  in_payload_ = true;
  left_ = *length;
  return Event{Kind::Start, *type_, *length, {}};
}

// Adds to whatever `out` already holds, which lets `start_locked` put a stream type and several
// frames into one buffer.
void append_frame(std::uint64_t type, ByteView payload, Bytes& out) {
  put_varint(type, out);
  put_varint(payload.size(), out);
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes settings_frame(std::uint64_t reserved_id) {
  // The settings are collected apart from the frame because the frame's length goes ahead of them.
  Bytes body;
  auto setting = [&](std::uint64_t id, std::uint64_t value) {
    put_varint(id, body);
    put_varint(value, body);
  };
  setting(reserved_id, 0);
  // 2^62 - 1 is the largest value a varint can carry, so in effect no limit is announced.
  setting(0x06, (std::uint64_t{1} << 62) - 1);  // SETTINGS_MAX_FIELD_SECTION_SIZE
  setting(0x08, 1);                               // SETTINGS_ENABLE_CONNECT_PROTOCOL
  setting(0x2b603742, 0);                         // WebTransport enable, pre-RFC identifier
  setting(0x33, 1);                               // SETTINGS_H3_DATAGRAM
  setting(0x2b603743, 0);                         // WebTransport maximum sessions, pre-RFC identifier
  Bytes out;
  append_frame(kFrameSettings, body, out);
  return out;
}

Result<Bytes> connect_headers_frame(const ConnectRequest& request) {
  Bytes out;
  append_frame(kFrameHeaders, connect_field_section(request.authority, request.path, request.protocol), out);
  return out;
}

H3Client::H3Client(quic::QuicConnection& conn, core::RandomSource& random) : conn_(conn), random_(random) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  // The request's fields are written by `connect_field_section`, not by this encoder; it is here
  // to parse what the node sends on its QPACK decoder stream.
  nghttp3_qpack_encoder_new(&encoder_, 0, mem);
  // No QPACK setting is sent: the node may not use a dynamic table.
  nghttp3_qpack_decoder_new(&decoder_, 0, 0, mem);
}

H3Client::~H3Client() {
  if (encoder_) nghttp3_qpack_encoder_del(encoder_);
  if (decoder_) nghttp3_qpack_decoder_del(decoder_);
}

Result<void> H3Client::start_locked() {
  auto control = conn_.open_uni_stream_locked();
  auto enc = conn_.open_uni_stream_locked();
  auto dec = conn_.open_uni_stream_locked();
  // All three streams must be there before anything is written to one of them.
  if (!control || !enc || !dec) return qel::fail("cannot open the control and QPACK streams");
  Bytes c;
  // The stream type has to be the first thing on a unidirectional stream, and SETTINGS the first
  // frame on the control stream, so the order of these appends matters.
  put_varint(kStreamControl, c);
  // The remainder is 0 to 999, which gives identifiers from 33 to 31 * 999 + 33 = 31002. None of
  // them equals a real setting sent in `settings_frame`.
  const Bytes settings = settings_frame(grease_value(random_.next_u32() % 1000));
  c.insert(c.end(), settings.begin(), settings.end());
  // A reserved frame type right after SETTINGS, which the node must ignore.
  const std::array<std::uint8_t, 4> grease_payload{0x71, 0x65, 0x6c, 0x00};
  append_frame(grease_value(random_.next_u32() % 1000), grease_payload, c);
  Bytes e, d;
  put_varint(kStreamQpackEncoder, e);
  put_varint(kStreamQpackDecoder, d);
  // These three streams are critical in HTTP/3 and have to stay open as long as the connection
  // does, unlike the reserved stream below.
  conn_.write_stream_locked(*control, std::move(c), false);
  conn_.write_stream_locked(*enc, std::move(e), false);
  conn_.write_stream_locked(*dec, std::move(d), false);
  // A reserved stream type; a node that allows no further stream simply
  // does not get it.
  if (auto grease = conn_.open_uni_stream_locked()) {
    Bytes g;
    put_varint(grease_value(random_.next_u32() % 1000), g);
    g.insert(g.end(), grease_payload.begin(), grease_payload.end());
    conn_.write_stream_locked(*grease, std::move(g), true);
  }
  return {};
}

Result<std::int64_t> H3Client::send_request_locked(const ConnectRequest& request) {
  auto frame = connect_headers_frame(request);
  if (!frame) return std::unexpected(frame.error());
  auto id = conn_.open_bidi_stream_locked();
  if (!id) return qel::fail("no request stream available");
  // Until this is set, the id is -1 and no stream is taken for the request stream. The frame
  // reader and `RequestState` exist once per client, so a client can carry only one request.
  request_id_ = *id;
  if (!conn_.write_stream_locked(*id, std::move(*frame), false)) return qel::fail("request stream closed");
  return *id;
}

// Needs an earlier successful `send_request_locked`, which sets the stream id used here.
bool H3Client::send_data_locked(ByteView payload) {
  Bytes frame;
  // The type and the length take at most 8 bytes each, so 16 extra bytes cover any frame head.
  frame.reserve(payload.size() + 16);
  append_frame(kFrameData, payload, frame);
  return conn_.write_stream_locked(request_id_, std::move(frame), false);
}

// Only the first breach counts, and its code is the one the connection is closed with. `broken_`
// is set before the close, so a call back into this handler would not start a second one.
void H3Client::breach(std::uint64_t code) {
  if (broken_) return;
  broken_ = true;
  request_->failed = true;
  conn_.close_application_locked(code, "");
}

void H3Client::on_remote_stream_open(std::int64_t id) {
  // Server-initiated bidirectional streams have the low bits 01.
  if ((id & 0x3) == 0x1) breach(kH3StreamCreationError);
}

void H3Client::on_stream_reset(std::int64_t id, std::uint64_t) {
  // A reset of the request stream ends the request only; it is no breach, and the connection is
  // left open.
  if (id == request_id_) {
    request_->failed = true;
    return;
  }
  // An entry exists only once the stream has brought data, and its type is known only once the
  // varint is whole. A reset before that is ignored.
  auto it = peer_streams_.find(id);
  if (it != peer_streams_.end() && it->second.type &&
      (*it->second.type == kStreamControl || *it->second.type == kStreamQpackEncoder ||
       *it->second.type == kStreamQpackDecoder))
    breach(kH3ClosedCriticalStream);
}

// Returns how many bytes were put into `chunks`; their credit is released later, when the receiver
// takes them. A DATA frame with 100 payload bytes arrives as 103 bytes, with one for the type and
// two for the length, and counts as 100.
std::size_t H3Client::on_stream_data(std::int64_t id, ByteView data, bool fin) {
  if (broken_) return 0;
  if (id == request_id_) return on_request_data(data, fin);
  if ((id & 0x3) == 0x3) on_uni_data(peer_streams_[id], data, fin);
  return 0;
}

bool H3Client::decode_response_head(ByteView block) {
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (nghttp3_qpack_stream_context_new(&sctx, request_id_, nghttp3_mem_default()) != 0) return false;
  std::optional<int> status;
  bool ok = true;
  const std::uint8_t* p = block.data();
  std::size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    std::uint8_t flags = 0;
    const nghttp3_ssize n = nghttp3_qpack_decoder_read_request(decoder_, sctx, &nv, &flags, p, left, 1);
    // A blocked section waits for dynamic table entries. We allow no such table, so this is
    // treated as a decoding failure.
    if (n < 0 || (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED)) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      const nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
      const nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
      if (std::string_view(reinterpret_cast<const char*>(name.base), name.len) == ":status" && !status) {
        int code = 0;
        auto [ptr, ec] = std::from_chars(reinterpret_cast<const char*>(value.base),
                                         reinterpret_cast<const char*>(value.base) + value.len, code);
        // The whole value must be a number: "200" is taken, "20x" is not. The first `:status` that
        // parses is the one kept.
        if (ec == std::errc() && ptr == reinterpret_cast<const char*>(value.base) + value.len) status = code;
      }
      // Each emitted field hands us a reference to its name and value, which would leak if not
      // given back here.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    // Ends the loop when the input is used up and the decoder makes no further progress.
    if (n == 0 && left == 0) break;
  }
  nghttp3_qpack_stream_context_del(sctx);
  if (!ok || !status) return false;
  // Stored only after the whole block has decoded, so a reader never sees a status from a section
  // that later failed.
  request_->status = status;
  return true;
}

std::size_t H3Client::on_request_data(ByteView data, bool fin) {
  auto& rq = *request_;
  std::size_t kept = 0;
  using Kind = FrameReader::Kind;
  while (auto e = request_frames_.next(data)) {
    if (e->type == kFrameData) {
      // DATA is not allowed before the response head, and this is checked at the frame's Start,
      // before any payload is kept.
      if (e->kind == Kind::Start && !rq.status) {
        breach(kH3FrameUnexpected);
        return kept;
      }
      if (e->kind == Kind::Payload) {
        // Into the last chunk while it has room: a node sending tiny DATA
        // frames must not cost a buffer per frame while nobody reads.
        if (rq.chunks.empty() || rq.chunks.back().size() + e->bytes.size() > kRequestChunk)
          rq.chunks.emplace_back();
        // A last chunk of 10000 bytes takes 5000 more, but a further 2000 would pass 16384 and
        // start a new one. The payload is copied because the view is only good for this call.
        rq.chunks.back().insert(rq.chunks.back().end(), e->bytes.begin(), e->bytes.end());
        kept += e->bytes.size();
      }
    } else if (e->type == kFrameHeaders) {
      if (e->kind == Kind::Start) {
        // Refusing the announced length here keeps `headers_block_` within kMaxPeerFrame, since no
        // payload has been gathered yet.
        if (e->length > kMaxPeerFrame) {
          breach(kH3FrameError);
          return kept;
        }
        headers_block_.clear();
      } else if (e->kind == Kind::Payload) {
        headers_block_.insert(headers_block_.end(), e->bytes.begin(), e->bytes.end());
      } else {
        // A second HEADERS block is the trailer section, which we ignore.
        if (!rq.status && !decode_response_head(headers_block_)) {
          breach(kQpackDecompressionFailed);
          return kept;
        }
        headers_block_.clear();
      }
    } else if (control_only_frame(e->type)) {
      breach(kH3FrameUnexpected);
      return kept;
    }
    // Unknown (reserved) frames pass by unread.
  }
  // Set after the frames are handled, so payload that came with the end is already queued.
  if (fin) rq.fin = true;
  return kept;
}

void H3Client::on_uni_data(PeerStream& s, ByteView data, bool fin) {
  if (!s.type) {
    // `data` now begins after the type, and the rest of the same delivery is handled below.
    s.type = gather_varint(s.type_varint, data);
    if (!s.type) return;
    bool* seen = nullptr;
    if (*s.type == kStreamControl) seen = &have_control_;
    if (*s.type == kStreamQpackEncoder) seen = &have_encoder_;
    if (*s.type == kStreamQpackDecoder) seen = &have_decoder_;
    if (seen) {
      // The node may open each critical stream once; a second one of the same type is a breach.
      if (*seen) return breach(kH3StreamCreationError);
      *seen = true;
    }
    // We never allow pushes (no MAX_PUSH_ID).
    if (*s.type == kStreamPush) return breach(kH3IdError);
  }
  const std::uint64_t type = *s.type;
  if (type == kStreamControl) {
    // False means `breach` has already run, so the check for an ended stream is skipped.
    if (!parse_control(s, data)) return;
  } else if (type == kStreamQpackEncoder) {
    if (!data.empty() && nghttp3_qpack_decoder_read_encoder(decoder_, data.data(), data.size()) < 0)
      return breach(kQpackEncoderStreamError);
  } else if (type == kStreamQpackDecoder) {
    if (!data.empty() && nghttp3_qpack_encoder_read_decoder(encoder_, data.data(), data.size()) < 0)
      return breach(kQpackDecoderStreamError);
  }
  // Unknown or reserved stream types are ignored.
  if (fin && (type == kStreamControl || type == kStreamQpackEncoder || type == kStreamQpackDecoder))
    breach(kH3ClosedCriticalStream);
}

bool H3Client::parse_control(PeerStream& s, ByteView data) {
  while (auto e = s.frames.next(data)) {
    // SETTINGS, GOAWAY and the rest are checked and left at that: one
    // request needs nothing from them, so nothing of them is kept.
    if (e->kind != FrameReader::Kind::Start) continue;
    const std::uint64_t type = e->type;
    // The first frame must be SETTINGS; even a reserved frame type ahead of it is a breach.
    if (!s.settings_seen && type != kFrameSettings) {
      breach(kH3MissingSettings);
      return false;
    }
    if ((type == kFrameSettings && s.settings_seen) || type == kFrameData || type == kFrameHeaders ||
        http2_only_frame(type)) {
      breach(kH3FrameUnexpected);
      return false;
    }
    if ((type == kFrameSettings && e->length > kMaxPeerFrame) || (single_varint_frame(type) && e->length > 8)) {
      breach(kH3FrameError);
      return false;
    }
    if (type == kFrameSettings) s.settings_seen = true;
  }
  return true;
}

}  // namespace qel::transport::http3
