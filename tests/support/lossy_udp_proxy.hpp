#pragma once
// A UDP relay between one client and one upstream address on loopback that
// loses, delays or swallows datagrams on purpose, for tests of the QUIC
// path under loss. Runs on its own thread; the settings can change while
// it runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/udp.hpp>

namespace qel::test {

struct LossyUdpProxyOptions {
  // Share of datagrams dropped in each direction, 0 to 1.
  double drop_to_upstream = 0.0;
  double drop_to_client = 0.0;
  // Added to every forwarded datagram.
  std::chrono::milliseconds delay{0};
  std::uint64_t seed = 1;
};

class LossyUdpProxy {
 public:
  LossyUdpProxy(boost::asio::ip::udp::endpoint upstream, LossyUdpProxyOptions options = {});
  ~LossyUdpProxy();
  LossyUdpProxy(const LossyUdpProxy&) = delete;
  LossyUdpProxy& operator=(const LossyUdpProxy&) = delete;

  // Where clients send to.
  std::uint16_t port() const;
  // Drops everything in both directions while set.
  void set_blackhole(bool on);
  void set_drop(double to_upstream, double to_client);

  std::uint64_t forwarded() const;
  std::uint64_t dropped() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::test
