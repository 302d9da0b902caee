/*
 * Encodes control messages into frames and decodes them from received bytes. encode_control writes
 * the type, then the body through write_body, and fixes up the length afterwards. Going the other
 * way, decode_control hands the buffer's live bytes to decode_control_front, which parses the
 * header, waits until the body is complete and passes it to decode_body, and then drops what that
 * step consumed. The field order in write_body and decode_body must agree, and the tables below
 * must follow the order of the ControlMessage alternatives.
 */
#include "qel-core/control.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "qel-core/utf8.hpp"

namespace qel::core {

namespace {

// Depends on T so that the static_assert in write_body fires only when a message kind reaches the
// final else; a plain false could be rejected even with every kind handled.
template <class>
inline constexpr bool kAlwaysFalse = false;

// Upper bounds tested on the 64-bit value before it is narrowed. Without the test 65537 would turn
// into 1 in a 16-bit field.
constexpr std::uint64_t kU16Max = 0xFFFF;
constexpr std::uint64_t kU32Max = 0xFFFFFFFF;

// Wire types in the order of the ControlMessage alternatives (UNKNOWN last,
// written with its own kind).
constexpr std::array<std::uint8_t, std::variant_size_v<ControlMessage> - 1> kWireTypes = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 19, 20, 21};
// Indexed by variant index, not by wire type: PREFS is entry 16 here but travels as type 19.
constexpr std::array<std::string_view, std::variant_size_v<ControlMessage>> kKindNames = {
    "PADDING", "HELLO",          "AUTH_CHALLENGE", "AUTH_REQUEST", "AUTH_OK",     "PING", "PONG",
    "ROUTE",   "MTU",            "PATH_ADD",       "PATH_REMOVE",  "CLOSE",       "ENROLL_REQUEST",
    "ENROLL_OK", "PATH_REPORT",  "DNS",            "PREFS",        "PORT_FORWARD", "HOP_PORTS",
    "UNKNOWN"};
// Pins the place where the wire types stop matching the index: entries 0 to 15 map to themselves,
// and 16 maps to 19. An alternative inserted before PREFS fails here instead of shifting types
// silently.
static_assert(std::is_same_v<std::variant_alternative_t<16, ControlMessage>, PREFS>);
// UNKNOWN must stay last because kWireTypes has no entry for it.
static_assert(std::is_same_v<std::variant_alternative_t<19, ControlMessage>, UNKNOWN>);

// ---- encoding ---------------------------------------------------------------

void put_varint(std::uint8_t* p, std::uint64_t v, std::size_t len) {
  // The top two bits of the first byte give the length, so len must be 1, 2, 4 or 8 and v must
  // leave those bits clear. len / 2 maps these lengths to entries 0, 1, 2 and 4; entry 3 is
  // filler. For example, 300 in two bytes is 01 2C, and the tag makes it 41 2C.
  static constexpr std::uint8_t kTag[] = {0, 0x40, 0x80, 0, 0xC0};
  // Runs from the last byte to the first, giving big-endian order; unused leading bytes become
  // zero.
  for (std::size_t i = len; i-- > 0;) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  p[0] |= kTag[len / 2];
}

template <std::size_t N>
void put_array(ByteWriter& w, const std::array<std::uint8_t, N>& a) {
  w.bytes(ByteView(a));
}

void put_sized(ByteWriter& w, std::string_view s) {
  w.varint(s.size());
  w.bytes(s);
}

// Writes only the body. w appends to the same vector as out, so calls on w and write_prefix(…,
// out) may be mixed and land in call order. A field added or moved here needs the same change in
// decode_body.
void write_body(const ControlMessage& message, ByteWriter& w, Bytes& out) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, PADDING>) {
          w.zeros(static_cast<std::size_t>(std::min(m.len, kControlBodyCap)));
        } else if constexpr (std::is_same_v<T, HELLO>) {
          w.varint(m.versions.size());
          for (auto v : m.versions) w.varint(v);
          w.varint(m.max_datagram);
          w.varint(m.features);
        } else if constexpr (std::is_same_v<T, AUTH_CHALLENGE>) {
          put_array(w, m.challenge);
        } else if constexpr (std::is_same_v<T, AUTH_REQUEST>) {
          put_array(w, m.public_key);
          put_array(w, m.signature);
        } else if constexpr (std::is_same_v<T, AUTH_OK>) {
          put_array(w, m.session_id);
          w.u8(m.resumed ? 1 : 0);
        } else if constexpr (std::is_same_v<T, PING> || std::is_same_v<T, PONG> || std::is_same_v<T, PREFS>) {
          w.varint(m.value);
        } else if constexpr (std::is_same_v<T, ROUTE>) {
          w.u8(m.op);
          w.varint(m.routes.size());
          // The list is written whole, unlike the clipped lists below. decode_body refuses more
          // than kMaxRoutes entries, so the caller has to stay within that.
          for (const auto& r : m.routes) write_prefix(r, out);
        } else if constexpr (std::is_same_v<T, MTU>) {
          w.varint(m.mtu);
        } else if constexpr (std::is_same_v<T, PATH_ADD>) {
          w.varint(m.path_id);
          w.u8(m.direction);
        } else if constexpr (std::is_same_v<T, PATH_REMOVE>) {
          w.varint(m.path_id);
        } else if constexpr (std::is_same_v<T, CLOSE>) {
          w.varint(m.code.wire());
          put_sized(w, utf8_truncate(m.reason, kMaxCloseReason));
        } else if constexpr (std::is_same_v<T, ENROLL_REQUEST>) {
          put_array(w, m.public_key);
          put_array(w, m.signature);
          // Clipped before the length is written, so that the length always matches the bytes that
          // follow.
          std::size_t token_len = std::min(m.token.size(), kMaxEnrollToken);
          w.varint(token_len);
          w.bytes(ByteView(m.token).first(token_len));
          put_sized(w, utf8_truncate(m.name, kMaxEnrollName));
        } else if constexpr (std::is_same_v<T, ENROLL_OK>) {
          w.varint(m.addresses.size());
          for (const auto& a : m.addresses) write_prefix(a, out);
          w.varint(m.routes.size());
          for (const auto& r : m.routes) write_prefix(r, out);
        } else if constexpr (std::is_same_v<T, PATH_REPORT>) {
          w.varint(m.packets);
          w.varint(m.lost);
        } else if constexpr (std::is_same_v<T, DNS>) {
          // The count on the wire is the clipped one: with six servers, 4 is written and then four
          // prefixes.
          std::size_t n = std::min(m.servers.size(), kMaxNameServers);
          w.varint(n);
          for (std::size_t i = 0; i < n; ++i) write_prefix(IpNetwork::host(m.servers[i]), out);
        } else if constexpr (std::is_same_v<T, PORT_FORWARD>) {
          w.varint(m.port);
        } else if constexpr (std::is_same_v<T, HOP_PORTS>) {
          std::size_t n = std::min(m.ranges.size(), kMaxHopPortRanges);
          w.varint(n);
          for (std::size_t i = 0; i < n; ++i) {
            w.varint(m.ranges[i].first);
            w.varint(m.ranges[i].last);
          }
        } else if constexpr (std::is_same_v<T, UNKNOWN>) {
          // written with an empty body
        } else {
          static_assert(kAlwaysFalse<T>, "every kind has a body writer");
        }
      },
      message);
}

// ---- decoding ---------------------------------------------------------------

using Err = ControlDecodeError;

// Reads the prefix layout into out, keeping the host bits. Returns the
// failure, if any (kept small: this runs for every route of a list).
std::optional<ControlDecodeError> read_prefix(ByteReader& r, IpNetwork& out) {
  // out is assigned only on success, so a failed read leaves the caller's value untouched.
  auto family = r.u8();
  if (!family) return Err::Truncated{};
  std::optional<IpAddr> addr;
  if (*family == 4) {
    auto a = r.bytes(4);
    if (!a) return Err::Truncated{};
    addr = IpAddr(IpAddr::V4Bytes{(*a)[0], (*a)[1], (*a)[2], (*a)[3]});
  } else if (*family == 6) {
    auto a = r.bytes(16);
    if (!a) return Err::Truncated{};
    IpAddr::V6Bytes v;
    std::memcpy(v.data(), a->data(), v.size());
    addr = IpAddr(v);
  } else {
    return Err::Invalid{"address family"};
  }
  auto len = r.u8();
  if (!len) return Err::Truncated{};
  // The permitted length depends on the family, so it can be checked only once the address is
  // known; 33 is refused for IPv4 but fits IPv6.
  auto net = IpNetwork::make(*addr, *len);
  if (!net) return Err::Invalid{"prefix length"};
  out = *net;
  return std::nullopt;
}

// Reads the fields of one body. The first failure sticks: every later read
// returns a zero value and the caller returns error() at the end, which
// gives the same result as stopping at the first failure. Loops are bounded
// by the list limits, checked before they start.
class BodyReader {
 public:
  explicit BodyReader(ByteView body) : r_(body) {}

  bool ok() const { return !error_; }
  // Call only when ok() is false; there is no error to dereference otherwise.
  const ControlDecodeError& error() const { return *error_; }
  void fail(ControlDecodeError e) {
    // Keeps the first error, since later ones could be mere results of it. The field names passed
    // in are string literals, so the views inside the error outlive the body.
    if (!error_) error_ = e;
  }

  std::uint64_t varint() {
    if (!ok()) return 0;
    auto v = r_.varint();
    if (!v) fail(Err::Truncated{});
    return v.value_or(0);
  }
  // A varint that must not exceed max.
  std::uint64_t varint_upto(std::uint64_t max, std::string_view field) {
    // After a failure this is 0, which passes the range test, so no second error is raised.
    auto v = varint();
    if (v > max) {
      fail(Err::Invalid{field});
      return 0;
    }
    return v;
  }
  // A list count that must not exceed max.
  std::size_t count(std::size_t max, std::string_view field) {
    // Returns 0 on failure, so callers can reserve and loop on the result without a check of their
    // own. This bounds the allocation by max, not by what the peer claims.
    auto v = varint();
    if (v > max) {
      fail(Err::TooMany{field});
      return 0;
    }
    return static_cast<std::size_t>(v);
  }
  std::uint8_t u8() {
    if (!ok()) return 0;
    auto v = r_.u8();
    if (!v) fail(Err::Truncated{});
    return v.value_or(0);
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> a{};
    if (!ok()) return a;
    if (auto b = r_.bytes(N))
      std::memcpy(a.data(), b->data(), N);
    else
      fail(Err::Truncated{});
    return a;
  }
  // A varint length of at most max (TooLarge otherwise), then that many bytes.
  ByteView sized(std::uint64_t max) {
    // The result is a view of the body, not a copy; callers copy it into the message before the
    // body goes away.
    auto n = varint();
    if (!ok()) return {};
    if (n > max) {
      fail(Err::TooLarge{n, max});
      return {};
    }
    auto b = r_.bytes(static_cast<std::size_t>(n));
    if (!b) fail(Err::Truncated{});
    return b.value_or(ByteView{});
  }
  IpNetwork prefix() {
    IpNetwork p;
    if (!ok()) return p;
    if (auto e = read_prefix(r_, p)) fail(*e);
    return p;
  }
  std::vector<IpNetwork> prefixes(std::size_t max, std::string_view field, bool clear_host_bits) {
    std::vector<IpNetwork> out;
    std::size_t n = count(max, field);
    out.reserve(n);
    for (std::size_t i = 0; i < n && ok(); ++i) {
      auto p = prefix();
      out.push_back(clear_host_bits ? p.network() : p);
    }
    return out;
  }

 private:
  ByteReader r_;
  std::optional<ControlDecodeError> error_;
};

// body is exactly one frame's body. Bytes after the last known field are not looked at, and they
// can't disturb the next frame because the caller skips by the frame length.
ControlDecodeResult decode_body(std::uint64_t type, ByteView body) {
  BodyReader rd(body);
  ControlMessage msg;
  switch (type) {
    case 0:
      // Only the length is kept; the content is not checked.
      msg = PADDING{body.size()};
      break;
    case 1: {
      HELLO m;
      // Read with varint() and not count(), because zero is refused too. n keeps its value after a
      // failure, so the reserve and the loop below must each test ok(); otherwise a huge n would
      // reach reserve.
      std::uint64_t n = rd.varint();
      if (rd.ok() && n == 0) rd.fail(Err::Invalid{"empty version list"});
      if (rd.ok() && n > kMaxHelloVersions) rd.fail(Err::TooMany{"versions"});
      if (rd.ok()) m.versions.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n && rd.ok(); ++i)
        m.versions.push_back(static_cast<std::uint32_t>(rd.varint_upto(kU32Max, "version")));
      m.max_datagram = static_cast<std::uint32_t>(rd.varint_upto(kU32Max, "max_datagram"));
      m.features = rd.varint();
      msg = std::move(m);
      break;
    }
    case 2:
      msg = AUTH_CHALLENGE{rd.array<32>()};
      break;
    case 3: {
      AUTH_REQUEST m;
      m.public_key = rd.array<32>();
      m.signature = rd.array<64>();
      msg = m;
      break;
    }
    case 4: {
      AUTH_OK m;
      m.session_id = rd.array<16>();
      std::uint8_t flag = rd.u8();
      // Only 0 and 1 are accepted; other values are an error, not true.
      if (rd.ok() && flag > 1) rd.fail(Err::Invalid{"resumed flag"});
      m.resumed = flag == 1;
      msg = m;
      break;
    }
    case 5:
      msg = PING{rd.varint()};
      break;
    case 6:
      msg = PONG{rd.varint()};
      break;
    case 7: {
      ROUTE m;
      m.op = rd.u8();
      if (rd.ok() && m.op > 2) rd.fail(Err::Invalid{"route op"});
      m.routes = rd.prefixes(kMaxRoutes, "routes", true);
      msg = std::move(m);
      break;
    }
    case 8:
      msg = MTU{static_cast<std::uint16_t>(rd.varint_upto(kU16Max, "mtu"))};
      break;
    case 9: {
      PATH_ADD m;
      m.path_id = static_cast<std::uint32_t>(rd.varint_upto(kU32Max, "path id"));
      m.direction = rd.u8();
      if (rd.ok() && m.direction > 2) rd.fail(Err::Invalid{"path direction"});
      msg = m;
      break;
    }
    case 10:
      msg = PATH_REMOVE{static_cast<std::uint32_t>(rd.varint_upto(kU32Max, "path id"))};
      break;
    case 11: {
      CLOSE m;
      // Every 32-bit code is accepted: 3 is VersionMismatch and 42 becomes Other(42).
      m.code = CloseCode::from_wire(static_cast<std::uint32_t>(rd.varint_upto(kU32Max, "close code")));
      // The limit counts bytes on the wire, before conversion. Malformed text does not fail the
      // frame.
      m.reason = utf8_lossy(rd.sized(kMaxCloseReason));
      msg = std::move(m);
      break;
    }
    case 12: {
      ENROLL_REQUEST m;
      m.public_key = rd.array<32>();
      m.signature = rd.array<64>();
      auto token = rd.sized(kMaxEnrollToken);
      m.token.assign(token.begin(), token.end());
      m.name = utf8_lossy(rd.sized(kMaxEnrollName));
      msg = std::move(m);
      break;
    }
    case 13: {
      ENROLL_OK m;
      // Addresses keep their host bits, as they name this end's own address within the network.
      m.addresses = rd.prefixes(kMaxEnrollAddresses, "addresses", false);
      m.routes = rd.prefixes(kMaxRoutes, "routes", true);
      msg = std::move(m);
      break;
    }
    case 14: {
      PATH_REPORT m;
      m.packets = rd.varint();
      m.lost = rd.varint();
      msg = m;
      break;
    }
    case 15: {
      DNS m;
      std::size_t n = rd.count(kMaxNameServers, "name servers");
      m.servers.reserve(n);
      // A server travels as a prefix; its length is checked, then dropped.
      for (std::size_t i = 0; i < n && rd.ok(); ++i) m.servers.push_back(rd.prefix().addr());
      msg = std::move(m);
      break;
    }
    case 19:
      msg = PREFS{rd.varint()};
      break;
    case 20:
      msg = PORT_FORWARD{static_cast<std::uint16_t>(rd.varint_upto(kU16Max, "port"))};
      break;
    case 21: {
      HOP_PORTS m;
      std::size_t n = rd.count(kMaxHopPortRanges, "hop port ranges");
      m.ranges.reserve(n);
      for (std::size_t i = 0; i < n && rd.ok(); ++i) {
        std::uint64_t first = rd.varint();
        std::uint64_t last = rd.varint();
        // Tested before the casts below, while the values are still 64 bits wide. Port 0 and
        // reversed ranges are refused; first equal to last is a range of one port.
        if (rd.ok() && (first > kU16Max || last > kU16Max || first == 0 || last < first))
          rd.fail(Err::Invalid{"hop port range"});
        m.ranges.push_back({static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)});
      }
      msg = std::move(m);
      break;
    }
    default:
      // A type without a case, such as 16, is a success and not an error, so the stream carries on
      // after it.
      msg = UNKNOWN{type};
      break;
  }
  // The only place where errors leave the switch. msg may hold zero values or partial lists by now
  // and is dropped.
  if (!rd.ok()) return std::unexpected(rd.error());
  return std::optional<ControlMessage>(std::move(msg));
}

// A success holding an empty optional, which callers must tell apart from both an error and a
// message.
ControlDecodeResult need_more() { return ControlDecodeResult(std::in_place, std::nullopt); }

}  // namespace

// ---- names --------------------------------------------------------------------

std::string close_code_name(CloseCode code) {
  static constexpr std::string_view kNames[] = {"Normal",        "ProtocolError", "AuthFailed",
                                                "VersionMismatch", "Timeout",     "ResourceLimit",
                                                "Shutdown",      "Superseded",    "Internal"};
  // Codes from 9 up must leave here, as kNames has entries for 0 to 8 only.
  if (code.is_other()) return fmt::format("Other({})", code.wire());
  return std::string(kNames[code.wire()]);
}

std::string_view control_kind_name(const ControlMessage& message) { return kKindNames[message.index()]; }

std::uint64_t control_wire_type(const ControlMessage& message) {
  // Must come before the table lookup, where index 19 would be out of range. A decoded unknown
  // message is thus written again under its own type, though with an empty body.
  if (const auto* u = std::get_if<UNKNOWN>(&message)) return u->kind;
  return kWireTypes[message.index()];
}

std::string ControlDecodeError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TooLarge>)
          return fmt::format("frame of {} bytes exceeds limit of {}", e.len, e.max);
        else if constexpr (std::is_same_v<T, Truncated>)
          return "truncated frame body";
        else if constexpr (std::is_same_v<T, Invalid>)
          return fmt::format("invalid field: {}", e.field);
        else
          return fmt::format("too many items: {}", e.field);
      },
      value);
}

// ---- buffer -------------------------------------------------------------------

void ControlBuffer::append(ByteView data) {
  // Compacting first reuses the consumed space before the vector has to grow. Views taken from
  // view() are invalid after this call, and data must not point into this buffer.
  compact();
  data_.insert(data_.end(), data.begin(), data.end());
}

void ControlBuffer::consume(std::size_t n) {
  read_ += std::min(n, size());
  // Once all is read, the offset resets without moving any bytes.
  if (read_ == data_.size()) clear();
}

void ControlBuffer::compact() {
  // With 100 bytes and 30 read, the 70 live ones stay put; with 60 read, the 40 live ones move to
  // the front.
  if (read_ == 0 || read_ < size()) return;
  std::memmove(data_.data(), data_.data() + read_, size());
  // size() still depends on the old read_ here, so read_ may be reset only afterwards. Resetting
  // it first would keep the stale bytes at the end.
  data_.resize(size());
  read_ = 0;
}

// ---- codec --------------------------------------------------------------------

void write_prefix(const IpNetwork& prefix, Bytes& out) {
  ByteWriter w(out);
  w.u8(prefix.is_v4() ? 4 : 6);
  w.bytes(prefix.addr().octets());
  w.u8(prefix.prefix_len());
}

std::expected<IpNetwork, ControlDecodeError> check_prefix(ByteReader& reader) {
  IpNetwork p;
  if (auto e = read_prefix(reader, p)) return std::unexpected(*e);
  return p.network();
}

// Appends after whatever out already holds, so several frames can be built in one vector.
void encode_control(const ControlMessage& message, Bytes& out) {
  ByteWriter w(out);
  w.varint(control_wire_type(message));
  if (const auto* pad = std::get_if<PADDING>(&message)) {
    // The one large body: write its header exactly instead of moving it.
    std::uint64_t n = std::min(pad->len, kControlBodyCap);
    w.varint(n);
    w.zeros(static_cast<std::size_t>(n));
    return;
  }
  // Bodies are nearly always below 64 bytes: reserve a one-byte length and
  // widen it in place when the body turns out longer.
  std::size_t len_at = out.size();
  out.push_back(0);
  // Kept as an offset, not a pointer, because writing the body may reallocate out.
  std::size_t body_at = out.size();
  write_body(message, w, out);
  std::uint64_t body_len = out.size() - body_at;
  std::size_t n = varint_len(body_len);
  // A 300-byte body needs a two-byte length, so one zero is inserted and the body moves up by one.
  // put_varint then overwrites both the placeholder and the inserted byte.
  if (n > 1) out.insert(out.begin() + static_cast<std::ptrdiff_t>(body_at), n - 1, 0);
  put_varint(out.data() + len_at, body_len, n);
}

// Keeps no progress between calls: an incomplete frame is parsed again from its type once more
// bytes have arrived.
ControlDecodeStep decode_control_front(ByteView data, std::uint64_t limit) {
  ByteReader r(data);
  auto type = r.varint();
  if (!type) return {need_more(), 0};
  auto len = r.varint();
  if (!len) return {need_more(), 0};
  // A limit of 1024 stays 1024, while 100000 is lowered to 16384.
  std::uint64_t max = std::min(limit, kControlBodyCap);
  // Refused before the body arrives, so a hostile length never makes the
  // caller buffer more than the limit.
  if (*len > max) return {std::unexpected(ControlDecodeError::TooLarge{*len, max}), 0};
  if (r.remaining() < *len) return {need_more(), 0};
  std::size_t header = r.position();
  std::size_t body_len = static_cast<std::size_t>(*len);
  // The whole frame counts as consumed even when its body is bad, so the next call starts at the
  // following frame. A PING with a one-byte value has a two-byte header and consumes 3.
  return {decode_body(*type, data.subspan(header, body_len)), header + body_len};
}

ControlDecodeResult decode_control(ControlBuffer& buffer, std::uint64_t limit) {
  ControlDecodeStep step = decode_control_front(buffer.view(), limit);
  // Consumed only after decoding, since the step reads straight from the buffer; the message holds
  // its own copies by then. After a frame-level TooLarge nothing is consumed, so another call with
  // the same limit returns the same error.
  buffer.consume(step.consumed);
  return std::move(step.result);
}

}  // namespace qel::core
