#pragma once
// IP packet routines used by the tunnel's packet tasks: the header checks of
// the frame decoders, flow inspection, the Internet checksum, the flow hash,
// the replies the client answers itself (ICMP too-big, ICMPv6 unreachable,
// TCP reset), the reply rate limit and the tunnel MTU rule.
//
// Everything here is a pure function of its inputs except ReplyLimiter.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "qel-core/bytes.hpp"
#include "qel-core/ip.hpp"

namespace qel::core {

// Why a received datagram frame was dropped.
struct FrameError {
  enum class Kind : std::uint8_t { Truncated, NotIp, BadHeader, LengthMismatch, WrongKind };

  Kind kind = Kind::Truncated;
  std::uint8_t found_kind = 0;  // the kind nibble found, for WrongKind only

  static constexpr FrameError truncated() { return {Kind::Truncated, 0}; }
  static constexpr FrameError not_ip() { return {Kind::NotIp, 0}; }
  static constexpr FrameError bad_header() { return {Kind::BadHeader, 0}; }
  static constexpr FrameError length_mismatch() { return {Kind::LengthMismatch, 0}; }
  static constexpr FrameError wrong_kind(std::uint8_t nibble) { return {Kind::WrongKind, nibble}; }

  friend constexpr bool operator==(const FrameError&, const FrameError&) = default;
};

std::string to_string(const FrameError& e);

// What check_ip_packet found: the length the IP header declares, the family
// and both addresses.
struct IpPacketInfo {
  std::size_t length = 0;
  bool is_ipv6 = false;
  IpAddr source;
  IpAddr destination;
};

// Header checks shared by every frame decoder.
std::expected<IpPacketInfo, FrameError> check_ip_packet(ByteView packet);

struct FlowInfo {
  std::uint16_t source_port = 0;  // host order
  std::uint16_t destination_port = 0;
  bool is_ipv6 = false;
  IpAddr source;
  IpAddr destination;
  std::uint8_t protocol = 0;
  bool flow_start = false;  // TCP SYN, or a QUIC Initial to or from port 443

  friend bool operator==(const FlowInfo&, const FlowInfo&) = default;
};

// Ports and connection-start mark of a UDP or TCP packet; nothing for
// anything else. IPv6 extension headers are not followed.
std::optional<FlowInfo> inspect_ip_header(ByteView packet);

// RFC 1071 over several slices; each slice of odd length contributes its last
// byte as the high byte of a word.
std::uint16_t internet_checksum(std::span<const ByteView> slices);
std::uint16_t internet_checksum(std::initializer_list<ByteView> slices);

// 32-bit FNV-1a over the addresses, protocol and ports of a packet, so that
// every packet of one flow takes the same path.
std::uint32_t flow_hash(ByteView packet);

// ICMPv4 "fragmentation needed" or ICMPv6 "packet too big" for a packet that
// does not fit the tunnel MTU.
std::optional<Bytes> icmp_too_big(ByteView packet, std::uint16_t mtu);

// ICMPv6 "administratively prohibited" for an IPv6 packet that may not pass.
std::optional<Bytes> icmp_unreachable(ByteView packet);

// A complete IPv6 packet carrying an ICMPv6 error that quotes `answered`.
// Nothing when the packet answered is itself an ICMPv6 error, when it is not
// an IPv6 packet, or when the reply's destination is multicast or
// unspecified.
std::optional<Bytes> icmpv6_error(ByteView answered, const IpAddr& reply_source, const IpAddr& reply_destination,
                                  std::uint8_t type, std::uint8_t code, std::uint32_t field);

// A TCP RST+ACK answering a TCP segment, as a complete IP packet.
std::optional<Bytes> tcp_reset_reply(ByteView packet);

// At most `limit` generated replies per one-second window.
class ReplyLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kDefaultLimit = 100;

  explicit ReplyLimiter(Clock::time_point now, std::uint32_t limit = kDefaultLimit)
      : window_start_(now), limit_(limit) {}

  bool allow(Clock::time_point now);

  Clock::time_point window_start() const { return window_start_; }
  std::uint32_t limit() const { return limit_; }
  std::uint32_t count() const { return count_; }

 private:
  Clock::time_point window_start_;
  std::uint32_t limit_;
  std::uint32_t count_ = 0;
};

struct MtuInputs {
  std::optional<std::uint16_t> ceiling;
  std::optional<std::uint16_t> base;    // required for a result
  std::optional<std::uint16_t> pushed;  // from the node's MTU control message
};

// The base MTU, lowered to the pushed MTU and then to the ceiling.
std::optional<std::uint16_t> effective_mtu(const MtuInputs& in);

// The figures the uplink checks packets against.
class MtuLimits {
 public:
  static constexpr std::uint64_t kMaxDatagramCap = 4'294'967'295u;

  MtuLimits(std::uint16_t mtu, std::uint64_t largest_datagram)
      : max_datagram_(static_cast<std::uint32_t>(largest_datagram > kMaxDatagramCap ? kMaxDatagramCap
                                                                                     : largest_datagram)),
        mtu_(mtu) {}

  std::uint32_t max_datagram() const { return max_datagram_; }
  std::uint16_t mtu() const { return mtu_; }

  friend bool operator==(const MtuLimits&, const MtuLimits&) = default;

 private:
  std::uint32_t max_datagram_;
  std::uint16_t mtu_;
};

}  // namespace qel::core

template <>
struct fmt::formatter<qel::core::FrameError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qel::core::FrameError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qel::core::to_string(e), ctx);
  }
};
