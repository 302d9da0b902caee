#pragma once
// What a QUIC or TLS connection attempt takes: the option record, the
// transport choice and how the node's certificate is trusted. Pure data so
// that configuration and admission code can fill it without pulling in the
// transports themselves.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qel::transport {

enum class Congestion : std::uint8_t { Bbr = 0, Cubic = 1 };

// auto races QUIC and TLS over TCP; udp is QUIC only; tcp is TLS only.
enum class TransportMode : std::uint8_t { Auto = 0, Udp = 1, Tcp = 2 };

struct TransportOptions {
  // ALPN names offered by QUIC, in order; QUIC refuses a list without "h3".
  std::vector<std::string> alpn{"h3"};
  // QUIC maximum idle time-out; on TLS the longest wait for the next frame.
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds handshake_timeout{5000};
  std::chrono::milliseconds hop_interval_min{20000};
  std::chrono::milliseconds hop_interval_max{40000};
  // true: every hop waits exactly hop_interval_min.
  bool hop_interval_fixed = false;
  Congestion congestion = Congestion::Bbr;

  // The transports' defaults; the same as a value-initialised record.
  static TransportOptions defaults() { return TransportOptions{}; }

  friend bool operator==(const TransportOptions&, const TransportOptions&) = default;
};

// How the transports check the node's certificate.
namespace trust {
// The system's trust store.
struct SystemRoots {
  friend bool operator==(const SystemRoots&, const SystemRoots&) = default;
};
// DER certificates, in file order, as the only anchors; never empty.
struct Certificates {
  std::vector<std::vector<std::uint8_t>> der;
  friend bool operator==(const Certificates&, const Certificates&) = default;
};
// SHA-256 of the end-entity certificate's SubjectPublicKeyInfo.
struct Pinned {
  std::array<std::uint8_t, 32> key{};
  friend bool operator==(const Pinned&, const Pinned&) = default;
};
}  // namespace trust

using ServerTrust = std::variant<trust::SystemRoots, trust::Certificates, trust::Pinned>;

}  // namespace qel::transport
