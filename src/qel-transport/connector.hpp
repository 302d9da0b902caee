#pragma once
// Everything the connects of one run share, built once from the node's
// trust, the transport options and the mode, and then only read. Building
// it checks the options, so a bad setting fails before any packet is sent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel-core/async/clock.hpp"
#include "qel-core/error.hpp"
#include "qel-transport/options.hpp"
#include "qel-transport/tls_trust.hpp"

namespace qel::transport {

// What the TLS-over-TCP connect takes: a configuration offering "h2" then
// "http/1.1" over TLS 1.3 and 1.2 (only 1.3 is accepted afterwards).
struct TlsSettings {
  std::shared_ptr<const TlsClientConfig> client_config;
  std::chrono::milliseconds handshake_timeout{5000};
  // Longest wait for the next frame on the tunnel stream; 0: no limit.
  std::chrono::milliseconds idle_timeout{30000};
  // Deadlines, idle limits and datagram ages are measured on it.
  core::Clock* clock = &core::system_clock();
};

struct HopSchedule {
  std::chrono::milliseconds min{20000};
  std::chrono::milliseconds max{40000};
  bool fixed = false;
};

// What the QUIC connect takes. The QUIC transport turns it into its own
// client configuration and transport parameters.
struct QuicSettings {
  // TLS 1.3 only, ALPN = the options' list.
  std::shared_ptr<const TlsClientConfig> client_config;
  std::uint64_t idle_timeout_ms = 30000;
  Congestion congestion = Congestion::Bbr;
  HopSchedule hop_schedule;
  std::chrono::milliseconds handshake_timeout{5000};
  core::Clock* clock = &core::system_clock();
};

struct Connector {
  // How long QUIC runs alone in automatic mode before TLS starts.
  std::chrono::milliseconds head_start{2000};
  TlsSettings tls;
  QuicSettings quic;
  TransportMode mode = TransportMode::Auto;

  // Consumes the trust. Config errors: "QUIC requires the HTTP/3 h3 ALPN",
  // "idle timeout out of range", "tls: ...".
  static Result<Connector> make(ServerTrust trust, const TransportOptions& options, TransportMode mode,
                                core::Clock& clock = core::system_clock());
};

}  // namespace qel::transport
