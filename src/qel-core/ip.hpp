#pragma once
// IP addresses, networks and socket addresses with strict parsing and
// RFC 5952 text.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qel {

enum class IpFamily : std::uint8_t { V4 = 4, V6 = 6 };

class IpAddr {
 public:
  using V4Bytes = std::array<std::uint8_t, 4>;
  using V6Bytes = std::array<std::uint8_t, 16>;

  IpAddr() : IpAddr(V4Bytes{}) {}
  explicit IpAddr(const V4Bytes& b) : family_(IpFamily::V4) {
    for (int i = 0; i < 4; ++i) bytes_[i] = b[i];
  }
  explicit IpAddr(const V6Bytes& b) : family_(IpFamily::V6), bytes_(b) {}
  static IpAddr v4(std::uint32_t host_order) {
    return IpAddr(V4Bytes{static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
                          static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)});
  }
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddr(V4Bytes{a, b, c, d}); }
  static IpAddr v6(unsigned __int128 host_order) {
    V6Bytes b;
    for (int i = 15; i >= 0; --i) {
      b[i] = static_cast<std::uint8_t>(host_order);
      host_order >>= 8;
    }
    return IpAddr(b);
  }
  static IpAddr unspecified(IpFamily f) { return f == IpFamily::V4 ? IpAddr() : IpAddr(V6Bytes{}); }
  // Builds from 4 or 16 network-order bytes.
  static std::optional<IpAddr> from_bytes(std::span<const std::uint8_t> b);

  // Dotted quad (no leading zeros) or any RFC 4291 text form; no scope.
  static std::optional<IpAddr> parse(std::string_view text);

  IpFamily family() const { return family_; }
  bool is_v4() const { return family_ == IpFamily::V4; }
  bool is_v6() const { return family_ == IpFamily::V6; }
  std::uint8_t max_prefix() const { return is_v4() ? 32 : 128; }
  std::span<const std::uint8_t> octets() const { return {bytes_.data(), is_v4() ? 4u : 16u}; }
  std::uint32_t v4_u32() const {
    return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) | (std::uint32_t{bytes_[2]} << 8) |
           bytes_[3];
  }
  unsigned __int128 v6_u128() const {
    unsigned __int128 v = 0;
    for (int i = 0; i < 16; ++i) v = (v << 8) | bytes_[i];
    return v;
  }

  bool is_unspecified() const;
  bool is_loopback() const;
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  std::optional<IpAddr> to_v4_mapped_inner() const;

  // All bits beyond len cleared (len is clamped to the family's maximum).
  IpAddr masked(std::uint8_t len) const;

  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
    if (auto c = a.family_ <=> b.family_; c != 0) return c;
    return a.bytes_ <=> b.bytes_;
  }

 private:
  IpFamily family_;
  V6Bytes bytes_{};  // IPv4 uses the first 4 bytes; the rest stay zero
};

// An address with a prefix length. The address keeps its host bits as given;
// network() clears them.
class IpNetwork {
 public:
  IpNetwork() = default;
  // Fails when len exceeds the family's maximum.
  static std::optional<IpNetwork> make(const IpAddr& addr, std::uint8_t len);
  // "address/length"; the length is decimal without sign.
  static std::optional<IpNetwork> parse(std::string_view text);
  // As parse, but a bare address is taken as a host network (/32 or /128).
  static std::optional<IpNetwork> parse_or_host(std::string_view text);
  static IpNetwork host(const IpAddr& addr) { return IpNetwork(addr, addr.max_prefix()); }

  const IpAddr& addr() const { return addr_; }
  std::uint8_t prefix_len() const { return len_; }
  IpFamily family() const { return addr_.family(); }
  bool is_v4() const { return addr_.is_v4(); }
  bool is_v6() const { return addr_.is_v6(); }
  IpNetwork network() const { return IpNetwork(addr_.masked(len_), len_); }
  bool contains(const IpAddr& a) const;
  // Whether other lies inside this network (or equals it).
  bool contains(const IpNetwork& other) const;

  std::string to_string() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
  friend std::strong_ordering operator<=>(const IpNetwork&, const IpNetwork&) = default;

 private:
  IpNetwork(const IpAddr& a, std::uint8_t l) : addr_(a), len_(l) {}
  IpAddr addr_;
  std::uint8_t len_ = 0;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  // "a.b.c.d:port", "[v6]:port" or "[v6%scope]:port" (numeric scope).
  static std::optional<SocketAddr> parse(std::string_view text);
  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend std::strong_ordering operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

// "[10.0.0.0/8, fd00::/8]": a list in order, for log lines.
std::string list_text(std::span<const IpAddr> list);
std::string list_text(std::span<const IpNetwork> list);
std::string list_text(std::span<const SocketAddr> list);

}  // namespace qel

template <>
struct std::hash<qel::IpAddr> {
  std::size_t operator()(const qel::IpAddr& a) const noexcept;
};
template <>
struct std::hash<qel::IpNetwork> {
  std::size_t operator()(const qel::IpNetwork& n) const noexcept {
    return std::hash<qel::IpAddr>{}(n.addr()) * 31 + n.prefix_len();
  }
};

template <>
struct fmt::formatter<qel::IpAddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qel::IpAddr& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<qel::IpNetwork> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qel::IpNetwork& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<qel::SocketAddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qel::SocketAddr& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
