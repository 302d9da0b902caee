/*
 * Parses, masks, compares and prints IP addresses, networks and socket addresses. The network and
 * socket parsers split the text at its separators, give the address part to IpAddr::parse and the
 * numbers to parse_decimal, and one failing part makes the whole result nullopt. Containment rests
 * on masked: an address lies in a network when both are equal after masking to the network's
 * prefix length. The family is part of that comparison, so an IPv4-mapped IPv6 address does not
 * match an IPv4 network.
 */
#include "qel-core/ip.hpp"

#include <arpa/inet.h>

#include "qel-core/decimal.hpp"

namespace qel {

std::optional<IpAddr> IpAddr::from_bytes(std::span<const std::uint8_t> b) {
  if (b.size() == 4) return IpAddr(V4Bytes{b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    V6Bytes v;
    std::copy(b.begin(), b.end(), v.begin());
    return IpAddr(v);
  }
  return std::nullopt;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton reads up to a NUL: "1.2.3.4\0junk" must not pass as 1.2.3.4.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  // The length limit of 45 above leaves room for the terminating NUL that inet_pton needs.
  char buf[64];
  text.copy(buf, text.size());
  buf[text.size()] = 0;
  // A dotted quad has no colon and each IPv6 form has one, so the colon alone picks the family.
  if (text.find(':') == std::string_view::npos) {
    // inet_pton takes exactly four decimal parts and refuses leading zeros.
    V4Bytes b;
    if (inet_pton(AF_INET, buf, b.data()) != 1) return std::nullopt;
    return IpAddr(b);
  }
  V6Bytes b;
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  return IpAddr(b);
}

bool IpAddr::is_unspecified() const {
  for (auto b : octets())
    if (b) return false;
  return true;
}

bool IpAddr::is_loopback() const {
  if (is_v4()) return bytes_[0] == 127;
  return v6_u128() == 1;
}

bool IpAddr::is_v4_mapped() const {
  if (!is_v6()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i]) return false;
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

std::optional<IpAddr> IpAddr::to_v4_mapped_inner() const {
  if (!is_v4_mapped()) return std::nullopt;
  return IpAddr(V4Bytes{bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IpAddr IpAddr::masked(std::uint8_t len) const {
  IpAddr out = *this;
  unsigned n = is_v4() ? 4 : 16;
  if (len > n * 8) len = static_cast<std::uint8_t>(n * 8);
  for (unsigned i = 0; i < n; ++i) {
    unsigned bit = i * 8;
    if (bit >= len) {
      out.bytes_[i] = 0;
    } else if (bit + 8 > len) {
      // The prefix ends inside this byte, so its upper len - bit bits stay. With len 20, byte 2
      // starts at bit 16 and keeps 4 bits: the mask is 0xF0 and 255 becomes 240.
      out.bytes_[i] &= static_cast<std::uint8_t>(0xFF << (8 - (len - bit)));
    }
  }
  return out;
}

std::string IpAddr::to_string() const {
  if (is_v4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (auto inner = to_v4_mapped_inner()) return "::ffff:" + inner->to_string();
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>((bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
  // RFC 5952: compress the longest run of two or more zero words, the first
  // one on a tie; lowercase hex without leading zeros.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // The strict comparison keeps the earlier run on a tie: 1:0:0:2:0:0:3:4 prints as
    // 1::2:0:0:3:4.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero word is written as 0; -1 never equals an index in the loop below.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is due. For 2001:db8:0:0:0:0:0:1 the run starts at word 2 with
    // length 5, giving 2001:db8::1.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

// An excessive length is refused here, while masked would clamp it.
std::optional<IpNetwork> IpNetwork::make(const IpAddr& addr, std::uint8_t len) {
  if (len > addr.max_prefix()) return std::nullopt;
  return IpNetwork(addr, len);
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddr::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  // The limit depends on the family, so the address is parsed first: /33 fails after an IPv4
  // address but is valid after an IPv6 one.
  auto len = parse_decimal(text.substr(slash + 1), addr->max_prefix(), {.max_digits = 3});
  if (!len) return std::nullopt;
  return IpNetwork(*addr, static_cast<std::uint8_t>(*len));
}

std::optional<IpNetwork> IpNetwork::parse_or_host(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    auto addr = IpAddr::parse(text);
    if (!addr) return std::nullopt;
    return host(*addr);
  }
  return parse(text);
}

bool IpNetwork::contains(const IpAddr& a) const {
  return a.family() == addr_.family() && a.masked(len_) == addr_.masked(len_);
}

bool IpNetwork::contains(const IpNetwork& other) const {
  return other.family() == family() && other.len_ >= len_ && contains(other.addr_);
}

std::string IpNetwork::to_string() const { return fmt::format("{}/{}", addr_.to_string(), len_); }

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr out;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bounds test must come before text[close + 1]. A bracketed address without a port is
    // refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto inside = text.substr(1, close - 1);
    auto pct = inside.find('%');
    // Without a '%', pct is npos and substr takes everything inside the brackets.
    auto ip = IpAddr::parse(inside.substr(0, pct));
    if (!ip || !ip->is_v6()) return std::nullopt;
    out.ip = *ip;
    if (pct != std::string_view::npos) {
      auto scope = parse_decimal(inside.substr(pct + 1), 0xFFFFFFFFu, {.max_digits = 10});
      if (!scope) return std::nullopt;
      out.scope_id = static_cast<std::uint32_t>(*scope);
    }
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = IpAddr::parse(text.substr(0, colon));
    // An unbracketed IPv6 address is refused, since its last group could be mistaken for a port:
    // "::1:80" splits into ::1 and 80.
    if (!ip || !ip->is_v4()) return std::nullopt;
    out.ip = *ip;
    port_text = text.substr(colon + 1);
  }
  auto port = parse_decimal(port_text, 65535, {.max_digits = 5});
  if (!port) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  // Scope 0 means none, so it is left out of the text.
  if (scope_id) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

namespace {
template <class T>
std::string bracketed(std::span<const T> list) {
  return fmt::format("[{}]", fmt::join(list, ", "));
}
}  // namespace

std::string list_text(std::span<const IpAddr> list) { return bracketed(list); }
std::string list_text(std::span<const IpNetwork> list) { return bracketed(list); }
std::string list_text(std::span<const SocketAddr> list) { return bracketed(list); }

}  // namespace qel

std::size_t std::hash<qel::IpAddr>::operator()(const qel::IpAddr& a) const noexcept {
  // FNV-1a over family and bytes; callers needing keyed hashing bring their own.
  std::size_t h = 1469598103934665603ull;
  // The family goes in first, and octets() yields just the bytes in use for it.
  h = (h ^ static_cast<std::size_t>(a.family())) * 1099511628211ull;
  for (auto b : a.octets()) h = (h ^ b) * 1099511628211ull;
  return h;
}
