#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/services.hpp"

#include <algorithm>
#include <map>

#include "qel-transport/any.hpp"

namespace qel::client {

namespace {

using TunnelResult = Result<std::shared_ptr<transport::Tunnel>>;

// The transports' own selector: one mode, or in auto mode the head-started
// race, whose per-endpoint memory of failed UDP this opener feeds.
class RacingOpener final : public TunnelOpener {
 public:
  explicit RacingOpener(core::Clock& clock) : clock_(clock) {}

  boost::asio::awaitable<TunnelResult> connect(SocketAddr endpoint, const transport::Connector& connector,
                                               std::string server_name) override {
    auto op = transport::connect_any(endpoint, connector, std::move(server_name));
    co_return co_await std::move(op);
  }

  void remember_udp_outcome(const SocketAddr& endpoint, bool udp_failed) override {
    transport::remember_udp_outcome(endpoint, udp_failed, clock_);
  }

 private:
  core::Clock& clock_;
};

}  // namespace

std::shared_ptr<TunnelOpener> direct_opener(core::Clock& clock) { return std::make_shared<RacingOpener>(clock); }

}  // namespace qel::client
