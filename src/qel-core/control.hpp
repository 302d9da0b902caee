#pragma once
// Control messages of a tunnel: the message set, its frame codec (type
// varint, body length varint, body), close codes and decoding errors.
// The codec is sans-IO and keeps no state; the transports own the stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qel-core/bytes.hpp"
#include "qel-core/ip.hpp"

namespace qel::core {

// ---- limits and constants -------------------------------------------------

// Largest body decode_control ever accepts, whatever the caller's limit.
inline constexpr std::uint64_t kControlBodyCap = 16384;
// Body limit while waiting for handshake messages.
inline constexpr std::uint64_t kHandshakeBodyLimit = 1024;

inline constexpr std::size_t kMaxHelloVersions = 8;
inline constexpr std::size_t kMaxRoutes = 256;
inline constexpr std::size_t kMaxEnrollAddresses = 8;
inline constexpr std::size_t kMaxNameServers = 4;
inline constexpr std::size_t kMaxHopPortRanges = 16;
inline constexpr std::size_t kMaxCloseReason = 256;
inline constexpr std::size_t kMaxEnrollToken = 128;
inline constexpr std::size_t kMaxEnrollName = 64;

// The only protocol version this client speaks.
inline constexpr std::uint32_t kControlProtocolVersion = 1;

// HELLO feature bits.
// Client: offers fast authentication. Node: will take it from this client
// on later connections.
inline constexpr std::uint64_t kFeatureFastAuth = std::uint64_t{1} << 7;
// Offered by the enrollment flow and by a tunnel session (bits 0-3, 8, 10).
inline constexpr std::uint64_t kFeaturesBase = 1295;
// Offered by a session whose settings ask for 2 or more connections (bit 9 added).
inline constexpr std::uint64_t kFeaturesMultiConnection = 1807;
// A session sends PREFS when either of these is set in its feature set.
inline constexpr std::uint64_t kFeaturePrefsMask = (std::uint64_t{1} << 5) | (std::uint64_t{1} << 6);

static_assert(kFeaturesBase == 0b101'0000'1111);
static_assert(kFeaturesMultiConnection == (kFeaturesBase | (std::uint64_t{1} << 9)));

// ---- element types --------------------------------------------------------

// Why a tunnel was closed. Holds the wire value: 0 to 8 are the named codes,
// any other value is Other carrying it (so Other(3) is VersionMismatch, as it
// would be after a trip over the wire).
class CloseCode {
 public:
  enum class Kind : std::uint8_t {
    Normal,
    ProtocolError,
    AuthFailed,
    VersionMismatch,
    Timeout,
    ResourceLimit,
    Shutdown,
    Superseded,
    Internal,
    Other,
  };

  constexpr CloseCode() = default;  // Normal
  static constexpr CloseCode from_wire(std::uint32_t code) {
    CloseCode c;
    c.code_ = code;
    return c;
  }
  static constexpr CloseCode Other(std::uint32_t code) { return from_wire(code); }

  static const CloseCode Normal;
  static const CloseCode ProtocolError;
  static const CloseCode AuthFailed;
  static const CloseCode VersionMismatch;
  static const CloseCode Timeout;
  static const CloseCode ResourceLimit;
  static const CloseCode Shutdown;
  static const CloseCode Superseded;
  static const CloseCode Internal;

  constexpr std::uint32_t wire() const { return code_; }
  constexpr Kind kind() const { return code_ < kFirstOther ? static_cast<Kind>(code_) : Kind::Other; }
  constexpr bool is_other() const { return code_ >= kFirstOther; }

  friend constexpr bool operator==(const CloseCode&, const CloseCode&) = default;

 private:
  static constexpr std::uint32_t kFirstOther = 9;
  std::uint32_t code_ = 0;
};

inline constexpr CloseCode CloseCode::Normal = CloseCode::from_wire(0);
inline constexpr CloseCode CloseCode::ProtocolError = CloseCode::from_wire(1);
inline constexpr CloseCode CloseCode::AuthFailed = CloseCode::from_wire(2);
inline constexpr CloseCode CloseCode::VersionMismatch = CloseCode::from_wire(3);
inline constexpr CloseCode CloseCode::Timeout = CloseCode::from_wire(4);
inline constexpr CloseCode CloseCode::ResourceLimit = CloseCode::from_wire(5);
inline constexpr CloseCode CloseCode::Shutdown = CloseCode::from_wire(6);
inline constexpr CloseCode CloseCode::Superseded = CloseCode::from_wire(7);
inline constexpr CloseCode CloseCode::Internal = CloseCode::from_wire(8);

// Debug form: "Normal" ... "Internal", or "Other(42)".
std::string close_code_name(CloseCode code);

// A range of node UDP ports for hopping, both ends included.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// ---- messages ---------------------------------------------------------------
// One struct per kind, named as the kind appears in logs.

struct PADDING {
  std::uint64_t len = 0;  // zero bytes; the encoder writes at most kControlBodyCap
  friend bool operator==(const PADDING&, const PADDING&) = default;
};
struct HELLO {
  std::vector<std::uint32_t> versions;
  std::uint32_t max_datagram = 0;
  std::uint64_t features = 0;  // 62 bits
  friend bool operator==(const HELLO&, const HELLO&) = default;
};
struct AUTH_CHALLENGE {
  std::array<std::uint8_t, 32> challenge{};
  friend bool operator==(const AUTH_CHALLENGE&, const AUTH_CHALLENGE&) = default;
};
struct AUTH_REQUEST {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> signature{};
  friend bool operator==(const AUTH_REQUEST&, const AUTH_REQUEST&) = default;
};
struct AUTH_OK {
  std::array<std::uint8_t, 16> session_id{};
  bool resumed = false;
  friend bool operator==(const AUTH_OK&, const AUTH_OK&) = default;
};
struct PING {
  std::uint64_t value = 0;  // 62 bits
  friend bool operator==(const PING&, const PING&) = default;
};
struct PONG {
  std::uint64_t value = 0;  // 62 bits
  friend bool operator==(const PONG&, const PONG&) = default;
};
struct ROUTE {
  std::uint8_t op = 0;              // 0, 1 or 2
  std::vector<IpNetwork> routes;    // network prefixes, at most kMaxRoutes
  friend bool operator==(const ROUTE&, const ROUTE&) = default;
};
struct MTU {
  std::uint16_t mtu = 0;
  friend bool operator==(const MTU&, const MTU&) = default;
};
struct PATH_ADD {
  std::uint32_t path_id = 0;
  std::uint8_t direction = 0;  // 0, 1 or 2
  friend bool operator==(const PATH_ADD&, const PATH_ADD&) = default;
};
struct PATH_REMOVE {
  std::uint32_t path_id = 0;
  friend bool operator==(const PATH_REMOVE&, const PATH_REMOVE&) = default;
};
struct CLOSE {
  CloseCode code;
  std::string reason;  // the encoder writes at most kMaxCloseReason bytes
  friend bool operator==(const CLOSE&, const CLOSE&) = default;
};
struct ENROLL_REQUEST {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> signature{};
  Bytes token;       // the encoder writes at most kMaxEnrollToken bytes
  std::string name;  // the encoder writes at most kMaxEnrollName bytes
  friend bool operator==(const ENROLL_REQUEST&, const ENROLL_REQUEST&) = default;
};
struct ENROLL_OK {
  std::vector<IpNetwork> addresses;  // interface addresses, host bits kept
  std::vector<IpNetwork> routes;     // network prefixes
  friend bool operator==(const ENROLL_OK&, const ENROLL_OK&) = default;
};
// The node's cumulative counters of its side of the path.
struct PATH_REPORT {
  std::uint64_t packets = 0;
  std::uint64_t lost = 0;
  friend bool operator==(const PATH_REPORT&, const PATH_REPORT&) = default;
};
struct DNS {
  std::vector<IpAddr> servers;  // the encoder writes the first kMaxNameServers
  friend bool operator==(const DNS&, const DNS&) = default;
};
struct PREFS {
  std::uint64_t value = 0;
  friend bool operator==(const PREFS&, const PREFS&) = default;
};
struct PORT_FORWARD {
  std::uint16_t port = 0;
  friend bool operator==(const PORT_FORWARD&, const PORT_FORWARD&) = default;
};
struct HOP_PORTS {
  std::vector<PortRange> ranges;  // the encoder writes the first kMaxHopPortRanges
  friend bool operator==(const HOP_PORTS&, const HOP_PORTS&) = default;
};
// Any wire type this client does not know; the body is not kept.
struct UNKNOWN {
  std::uint64_t kind = 0;
  friend bool operator==(const UNKNOWN&, const UNKNOWN&) = default;
};

using ControlMessage = std::variant<PADDING, HELLO, AUTH_CHALLENGE, AUTH_REQUEST, AUTH_OK, PING, PONG, ROUTE, MTU,
                                    PATH_ADD, PATH_REMOVE, CLOSE, ENROLL_REQUEST, ENROLL_OK, PATH_REPORT, DNS, PREFS,
                                    PORT_FORWARD, HOP_PORTS, UNKNOWN>;

// "HELLO", "CLOSE", ... and "UNKNOWN" for an unknown wire type.
std::string_view control_kind_name(const ControlMessage& message);
// The wire type the message is written with.
std::uint64_t control_wire_type(const ControlMessage& message);

// ---- decoding errors --------------------------------------------------------

struct ControlDecodeError {
  // A length exceeds its limit.
  struct TooLarge {
    std::uint64_t len = 0;
    std::uint64_t max = 0;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  // The body ended before a field was complete.
  struct Truncated {
    friend bool operator==(const Truncated&, const Truncated&) = default;
  };
  // A field holds a value outside its range.
  struct Invalid {
    std::string_view field;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  // A list is longer than its limit.
  struct TooMany {
    std::string_view field;
    friend bool operator==(const TooMany&, const TooMany&) = default;
  };

  std::variant<TooLarge, Truncated, Invalid, TooMany> value;

  ControlDecodeError(TooLarge v) : value(v) {}
  ControlDecodeError(Truncated v) : value(v) {}
  ControlDecodeError(Invalid v) : value(v) {}
  ControlDecodeError(TooMany v) : value(v) {}

  // "frame of {} bytes exceeds limit of {}", "truncated frame body",
  // "invalid field: {}", "too many items: {}".
  std::string display() const;

  friend bool operator==(const ControlDecodeError&, const ControlDecodeError&) = default;
};

// ---- receive buffer ---------------------------------------------------------

// Bytes received on a control stream and not decoded yet.
//
// Decoded frames are dropped by moving a read offset, not by erasing the
// front of a vector: a read that brings many small messages would otherwise
// move the rest of the buffer once per message (quadratic in the burst).
// The live bytes are moved to the front only when the dead prefix is at
// least as long as them, so every byte is moved at most once per byte
// consumed before it, which keeps a long stream linear.
class ControlBuffer {
 public:
  ControlBuffer() = default;
  explicit ControlBuffer(ByteView data) { append(data); }

  void append(ByteView data);

  ByteView view() const { return ByteView(data_).subspan(read_); }
  std::size_t size() const { return data_.size() - read_; }
  bool empty() const { return size() == 0; }
  // Drops n bytes from the front (at most size()).
  void consume(std::size_t n);
  void clear() {
    data_.clear();
    read_ = 0;
  }

 private:
  void compact();
  Bytes data_;
  std::size_t read_ = 0;  // bytes before this offset are consumed
};

// ---- codec ------------------------------------------------------------------

// Appends one complete frame for the message. Cannot fail; over-long padding,
// name servers, hop port ranges, close reason, token and name are cut.
void encode_control(const ControlMessage& message, Bytes& out);

// Success without a message: need more bytes (nothing consumed).
using ControlDecodeResult = std::expected<std::optional<ControlMessage>, ControlDecodeError>;

// One decoding step over the front of a byte view, for callers with their
// own buffer: `consumed` is how many bytes the step used up (0 when more are
// needed or the frame is too large, else the whole frame).
struct ControlDecodeStep {
  ControlDecodeResult result;
  std::size_t consumed = 0;
};
ControlDecodeStep decode_control_front(ByteView data, std::uint64_t limit);

// Decodes the frame at the front of the buffer. limit is the largest body
// the caller accepts (capped at kControlBodyCap). A message or any body
// error removes the frame from the buffer; need more and a frame-level
// TooLarge leave the buffer as it was.
ControlDecodeResult decode_control(ControlBuffer& buffer, std::uint64_t limit);

// One IP prefix: family byte (4 or 6), 4 or 16 address bytes, length byte.
// Writes the address as given (host bits included).
void write_prefix(const IpNetwork& prefix, Bytes& out);
// Reads one prefix and returns it with the host bits cleared.
std::expected<IpNetwork, ControlDecodeError> check_prefix(ByteReader& reader);

}  // namespace qel::core

template <>
struct fmt::formatter<qel::core::PortRange> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qel::core::PortRange& r, Ctx& ctx) const {
    std::string text = r.first == r.last ? fmt::format("{}", r.first) : fmt::format("{}-{}", r.first, r.last);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
template <>
struct fmt::formatter<qel::core::CloseCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qel::core::CloseCode& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qel::core::close_code_name(c), ctx);
  }
};
template <>
struct fmt::formatter<qel::core::ControlDecodeError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qel::core::ControlDecodeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
