#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/services.hpp"

#include <algorithm>
#include <map>

#include "qel-transport/quic/quic_tunnel.hpp"
#include "qel-transport/tls/tls_connect.hpp"

namespace qel::client {

namespace {

using TunnelResult = Result<std::shared_ptr<transport::Tunnel>>;

constexpr auto kTlsFirstFor = std::chrono::seconds(600);

class DirectOpener final : public TunnelOpener {
 public:
  explicit DirectOpener(core::Clock& clock) : clock_(clock) {}

  boost::asio::awaitable<TunnelResult> connect(SocketAddr endpoint, const transport::Connector& connector,
                                               std::string server_name) override {
    switch (connector.mode) {
      case transport::TransportMode::Udp: {
        auto op = transport::connect_quic(endpoint, connector.quic, server_name);
        co_return co_await std::move(op);
      }
      case transport::TransportMode::Tcp: {
        auto op = transport::connect_tls(endpoint, connector.tls, server_name);
        co_return co_await std::move(op);
      }
      case transport::TransportMode::Auto:
        break;
    }
    const bool tls_first = udp_failed_recently(endpoint);
    auto first_op = tls_first ? transport::connect_tls(endpoint, connector.tls, server_name)
                              : transport::connect_quic(endpoint, connector.quic, server_name);
    auto first = co_await std::move(first_op);
    if (first) co_return first;
    auto second_op = tls_first ? transport::connect_quic(endpoint, connector.quic, server_name)
                               : transport::connect_tls(endpoint, connector.tls, server_name);
    auto second = co_await std::move(second_op);
    if (second) co_return second;
    co_return first;
  }

  void remember_udp_outcome(const SocketAddr& endpoint, bool udp_failed) override {
    std::lock_guard lock(mu_);
    if (udp_failed) failed_at_[endpoint] = clock_.now();
    else failed_at_.erase(endpoint);
  }

 private:
  bool udp_failed_recently(const SocketAddr& endpoint) {
    std::lock_guard lock(mu_);
    auto it = failed_at_.find(endpoint);
    return it != failed_at_.end() && clock_.now() - it->second < kTlsFirstFor;
  }

  core::Clock& clock_;
  std::mutex mu_;
  std::map<SocketAddr, core::Clock::SteadyTime> failed_at_;
};

}  // namespace

std::shared_ptr<TunnelOpener> direct_opener(core::Clock& clock) { return std::make_shared<DirectOpener>(clock); }

}  // namespace qel::client
