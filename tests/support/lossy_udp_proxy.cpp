/*
 * Relays datagrams between two loopback sockets, with one io_context thread doing the reading and
 * sending. Each datagram passes lose(), which drops it or lets forward() send it at once or after
 * a delay. The mutex guards the settings that can change during the run and the random generator;
 * the counters are atomic, and the client address is used on the relay thread alone.
 */
#include "lossy_udp_proxy.hpp"

#include <array>
#include <optional>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qel::test {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct LossyUdpProxy::Impl {
  // Declared before the sockets so that it is destroyed after them.
  asio::io_context io;
  udp::socket front{io};  // faces the client
  udp::socket back{io};   // faces the upstream
  udp::endpoint upstream;
  std::optional<udp::endpoint> client;
  udp::endpoint from_front, from_back;
  std::array<std::uint8_t, 65536> buf_front{}, buf_back{};
  std::mutex mu;
  LossyUdpProxyOptions opt;
  bool blackhole = false;
  std::mt19937_64 rng;
  std::atomic<std::uint64_t> forwarded{0}, dropped{0};
  std::thread thread;

  bool lose(bool to_upstream) {
    std::lock_guard lock(mu);
    if (blackhole) return true;
    const double rate = to_upstream ? opt.drop_to_upstream : opt.drop_to_client;
    // The draw lies between 0 and 1: at a rate of 0.25, a draw of 0.1 loses the datagram and 0.7
    // lets it through. A rate of 0 drops nothing.
    return std::uniform_real_distribution<double>(0, 1)(rng) < rate;
  }

  void forward(udp::socket& out, std::vector<std::uint8_t> data, udp::endpoint to) {
    // Counts the decision to forward, before sending and whatever the send returns.
    ++forwarded;
    if (opt.delay.count() == 0) {
      boost::system::error_code ec;
      out.send_to(asio::buffer(data), to, 0, ec);
      return;
    }
    // The handler holds the timer, keeping it alive until it fires, and owns the data, since the
    // receive buffer is reused by the next read.
    auto t = std::make_shared<asio::steady_timer>(io, opt.delay);
    t->async_wait([t, &out, data = std::move(data), to](boost::system::error_code ec) {
      if (ec) return;
      out.send_to(asio::buffer(data), to, 0, ec);
    });
  }

  void read_front() {
    front.async_receive_from(asio::buffer(buf_front), from_front, [this](boost::system::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        // The latest sender becomes the client, even if its datagram is then lost; replies go to
        // that address.
        client = from_front;
        if (lose(true))
          ++dropped;
        else
          forward(back, {buf_front.begin(), buf_front.begin() + n}, upstream);
      }
      read_front();
    });
  }

  void read_back() {
    back.async_receive_from(asio::buffer(buf_back), from_back, [this](boost::system::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      // Until a client has sent something there is nowhere to deliver, so the datagram is
      // discarded without being counted.
      if (!ec && client) {
        if (lose(false))
          ++dropped;
        else
          forward(front, {buf_back.begin(), buf_back.begin() + n}, *client);
      }
      read_back();
    });
  }
};

LossyUdpProxy::LossyUdpProxy(udp::endpoint upstream, LossyUdpProxyOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->upstream = upstream;
  impl_->opt = options;
  impl_->rng.seed(options.seed);
  const auto loopback = upstream.address().is_v6() ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1");
  impl_->front.open(loopback.is_v6() ? udp::v6() : udp::v4());
  impl_->front.bind(udp::endpoint(loopback, 0));
  impl_->back.open(loopback.is_v6() ? udp::v6() : udp::v4());
  impl_->back.bind(udp::endpoint(loopback, 0));
  // Both reads are started before the thread, because run() returns at once when there is no work.
  impl_->read_front();
  impl_->read_back();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LossyUdpProxy::~LossyUdpProxy() {
  impl_->io.stop();
  // The thread uses a raw pointer to the Impl, so it must end before impl_ is freed.
  impl_->thread.join();
}

std::uint16_t LossyUdpProxy::port() const { return impl_->front.local_endpoint().port(); }

void LossyUdpProxy::set_blackhole(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->blackhole = on;
}

void LossyUdpProxy::set_drop(double to_upstream, double to_client) {
  std::lock_guard lock(impl_->mu);
  impl_->opt.drop_to_upstream = to_upstream;
  impl_->opt.drop_to_client = to_client;
}

std::uint64_t LossyUdpProxy::forwarded() const { return impl_->forwarded.load(); }
std::uint64_t LossyUdpProxy::dropped() const { return impl_->dropped.load(); }

}  // namespace qel::test
