#pragma once
// A small HTTP/3 client for one extended CONNECT: our own frame layer over
// the QUIC connection's streams, nghttp3's QPACK decoder for the node's
// field sections and our own writer for the request's (field_section.hpp).
// It runs inside the connection's stream callbacks (under its mutex) and
// enforces the RFC 9114 rules on the node's critical streams. What a node
// sends is held only while a reader wants it: a response head up to
// kMaxPeerFrame, and DATA payloads within the stream's flow-control window.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "qel-core/async/random.hpp"
#include "qel-core/bytes.hpp"
#include "qel-core/error.hpp"
#include "qel-transport/quic/quic_connection.hpp"

struct nghttp3_qpack_encoder;
struct nghttp3_qpack_decoder;

namespace qel::transport::http3 {

// RFC 9114 section 8.1.
inline constexpr std::uint64_t kH3NoError = 0x100;
inline constexpr std::uint64_t kH3GeneralProtocolError = 0x101;
inline constexpr std::uint64_t kH3InternalError = 0x102;
inline constexpr std::uint64_t kH3StreamCreationError = 0x103;
inline constexpr std::uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kH3FrameUnexpected = 0x105;
inline constexpr std::uint64_t kH3FrameError = 0x106;
inline constexpr std::uint64_t kH3IdError = 0x108;
inline constexpr std::uint64_t kH3MissingSettings = 0x10a;
inline constexpr std::uint64_t kQpackDecompressionFailed = 0x200;
inline constexpr std::uint64_t kQpackEncoderStreamError = 0x201;
inline constexpr std::uint64_t kQpackDecoderStreamError = 0x202;

inline constexpr std::uint64_t kFrameData = 0x0;
inline constexpr std::uint64_t kFrameHeaders = 0x1;
inline constexpr std::uint64_t kFrameSettings = 0x4;

inline constexpr std::uint64_t kStreamControl = 0x0;
inline constexpr std::uint64_t kStreamPush = 0x1;
inline constexpr std::uint64_t kStreamQpackEncoder = 0x2;
inline constexpr std::uint64_t kStreamQpackDecoder = 0x3;

// A reserved identifier 0x1f * n + 0x21 (settings, frame and stream types).
constexpr std::uint64_t grease_value(std::uint64_t n) { return 0x1f * n + 0x21; }

// The largest HEADERS or SETTINGS frame we take from a node. A response head
// or a SETTINGS frame is a few hundred bytes; a node announcing more is
// trying to make us hold it, and gets H3_FRAME_ERROR.
inline constexpr std::uint64_t kMaxPeerFrame = 64 * 1024;

// Cuts one stream's bytes into frames as they arrive, holding nothing but
// an unfinished frame head: each frame is a Start with its type and length,
// its payload in Payload pieces (views into the data given) and an End.
class FrameReader {
 public:
  enum class Kind : std::uint8_t { Start, Payload, End };
  struct Event {
    Kind kind;
    std::uint64_t type;
    std::uint64_t length;  // Start: the payload's length
    ByteView bytes;        // Payload: the piece
  };
  // The next event, taking what it reads from the front of `data`;
  // nothing once `data` is used up.
  std::optional<Event> next(ByteView& data);

 private:
  Bytes varint_;  // bytes of an unfinished varint of the head
  std::optional<std::uint64_t> type_;
  bool in_payload_ = false;
  std::uint64_t left_ = 0;
};

// One frame: type, length, payload.
void append_frame(std::uint64_t type, ByteView payload, Bytes& out);
// The SETTINGS frame we send, in its fixed order, starting with the given
// reserved setting.
Bytes settings_frame(std::uint64_t reserved_id);

struct ConnectRequest {
  std::string authority;
  std::string path;
  std::string protocol;
};
// The HEADERS frame of an extended CONNECT: :method, :scheme, :authority,
// :path, :protocol in that order, static table and Huffman-coded literals.
Result<Bytes> connect_headers_frame(const ConnectRequest& request);

// DATA payloads are gathered into chunks of up to this size, whatever the
// size of the frames they came in.
inline constexpr std::size_t kRequestChunk = 16384;

// What arrived on the request stream; read under the connection's mutex.
struct RequestState {
  std::optional<int> status;
  std::deque<Bytes> chunks;  // DATA payload bytes not taken yet, in order
  bool fin = false;          // the node ended its side
  bool failed = false;       // reset, or the stream broke the rules
};

class H3Client final : public quic::StreamHandler {
 public:
  H3Client(quic::QuicConnection& conn, core::RandomSource& random);
  ~H3Client() override;

  // Opens the control, QPACK and reserved streams. Under the mutex.
  Result<void> start_locked();
  // Opens the request stream and writes the HEADERS frame. Under the mutex.
  Result<std::int64_t> send_request_locked(const ConnectRequest& request);
  // One DATA frame on the request stream. Under the mutex.
  bool send_data_locked(ByteView payload);

  const std::shared_ptr<RequestState>& request() const { return request_; }
  std::int64_t request_stream() const { return request_id_; }

  // Keeps the request stream's DATA payloads for the control receiver, which
  // gives their credit back as it takes them.
  std::size_t on_stream_data(std::int64_t id, ByteView data, bool fin) override;
  void on_stream_reset(std::int64_t id, std::uint64_t code) override;
  void on_remote_stream_open(std::int64_t id) override;

 private:
  struct PeerStream {
    Bytes type_varint;  // an unfinished stream type
    std::optional<std::uint64_t> type;
    FrameReader frames;  // the control stream's
    bool settings_seen = false;
  };
  void breach(std::uint64_t code);
  std::size_t on_request_data(ByteView data, bool fin);
  void on_uni_data(PeerStream& s, ByteView data, bool fin);
  bool parse_control(PeerStream& s, ByteView data);
  bool decode_response_head(ByteView block);

  quic::QuicConnection& conn_;
  core::RandomSource& random_;
  nghttp3_qpack_encoder* encoder_ = nullptr;
  nghttp3_qpack_decoder* decoder_ = nullptr;
  std::shared_ptr<RequestState> request_ = std::make_shared<RequestState>();
  std::int64_t request_id_ = -1;
  FrameReader request_frames_;
  Bytes headers_block_;  // the HEADERS payload being gathered, at most kMaxPeerFrame
  std::map<std::int64_t, PeerStream> peer_streams_;
  bool have_control_ = false;
  bool have_encoder_ = false;
  bool have_decoder_ = false;
  bool broken_ = false;
};

}  // namespace qel::transport::http3
