#include "qel-platform/coro_warnings.hpp"

// The two packet tasks over an adapter in memory and a TLS-kind tunnel
// whose queues the benchmark holds itself (no socket, no TLS): what one
// packet costs in the tasks, and how many heap allocations it makes.
//
// Counters: packets/s (items_per_second); allocs/packet, every allocation
// while the batch ran, the transport's included: the uplink's figure covers
// the TLS kind's send_datagram (a copy into its outgoing ring), the
// downlink's the copy of each datagram into the incoming ring, as the
// stream reader makes it, and the buffer handed back after each datagram.

#include <benchmark/benchmark.h>

#include <limits>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench_packets.hpp"
#include "queue_tunnel.hpp"
#include "qel-client/manager/downlink.hpp"
#include "qel-client/manager/session.hpp"
#include "qel-client/manager/uplink.hpp"
#include "qel-core/async/task.hpp"

namespace {

using namespace qel;
namespace asio = boost::asio;

constexpr std::size_t kBatch = 256;  // below the tunnel's outgoing queue

// Hands out the same packet `budget` times, then parks until topped up;
// counts what is sent to it.
class ReplayAdapter final : public platform::TunnelAdapter {
 public:
  ReplayAdapter(asio::io_context& io, Bytes packet) : packet_(std::move(packet)), wake_(io) {}

  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> packet) override {
    ++sent;
    co_return packet.size();
  }
  asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
    while (budget == 0) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) co_return std::unexpected(Error(std::string(platform::kAdapterClosed)));
    }
    --budget;
    const auto n = std::min(buffer.size(), packet_.size());
    std::copy_n(packet_.begin(), n, buffer.begin());
    co_return n;
  }
  void top_up(std::size_t n) {
    budget += n;
    wake_.cancel();
  }
  void close() override {
    closed_ = true;
    wake_.cancel();
  }
  bool is_closed() const override { return closed_; }
  Result<void> set_mtu(std::uint16_t) override { return {}; }
  const std::string& name() const override { return name_; }

  std::size_t budget = 0;
  std::uint64_t sent = 0;

 private:
  Bytes packet_;
  asio::steady_timer wake_;
  bool closed_ = false;
  std::string name_ = "replay0";
};

using qel::test::QueueTunnel;

std::shared_ptr<client::SessionRecord> bench_session(asio::io_context& io, Bytes packet, bool padding,
                                                     std::uint8_t fec) {
  static const auto id = *core::Identity::generate();
  auto s = std::make_shared<client::SessionRecord>(id);
  s->set_addresses({*IpNetwork::parse("192.0.2.1/32")});
  s->set_allowed_networks({*IpNetwork::parse("198.51.100.0/24"), *IpNetwork::parse("192.0.2.0/24")});
  s->adapter = std::make_shared<ReplayAdapter>(io, std::move(packet));
  s->padding_enabled = padding;
  s->fec_group_choice = fec;
  s->uplink_limits.set(1280, 1361);
  return s;
}

void report(benchmark::State& state, std::uint64_t packets, std::uint64_t allocs) {
  const double n = static_cast<double>(packets);
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.counters["allocs/packet"] = benchmark::Counter(static_cast<double>(allocs) / n);
}

// Args: packet size, padding on, FEC group size.
void BM_Uplink(benchmark::State& state) {
  asio::io_context io;
  observe::MetricRegistry metrics;
  auto packet = qel_bench::tcp_packet(static_cast<std::size_t>(state.range(0)));
  auto s = bench_session(io, packet, state.range(1) != 0, static_cast<std::uint8_t>(state.range(2)));
  auto& adapter = static_cast<ReplayAdapter&>(*s->adapter);
  QueueTunnel q(*s->clock);
  s->paths.insert(client::kMainConnection, q.tunnel);
  auto task = core::spawn(io, client::uplink_task(s, q.tunnel, metrics));
  io.poll();  // up to the first parked read

  std::uint64_t packets = 0, allocs = 0;
  for (auto _ : state) {
    const auto before = qel_bench::heap_allocations();
    adapter.top_up(kBatch);
    while (adapter.budget > 0) {
      if (io.run_one() == 0) {
        state.SkipWithError("the uplink stopped");
        return;
      }
    }
    io.poll();
    allocs += qel_bench::heap_allocations() - before;
    packets += kBatch;
    transport::DatagramRing::Item taken;  // as the stream writer takes them
    while ((*q.outgoing)->try_pop_swap(taken)) {
    }
  }
  report(state, packets, allocs);
  if (metrics.tunnel_tx_packets_total.get() != packets) state.SkipWithError("packets were dropped");
  adapter.close();
  io.run();
}
BENCHMARK(BM_Uplink)
    ->ArgNames({"bytes", "padding", "fec"})
    ->Args({64, 0, 0})
    ->Args({1280, 0, 0})
    ->Args({64, 1, 0})
    ->Args({1280, 0, 4});

// Args: packet size, FEC (1: every datagram a kind-1 frame of a group of 4
// with its parity, one data frame of each group lost).
void BM_Downlink(benchmark::State& state) {
  asio::io_context io;
  observe::MetricRegistry metrics;
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool fec = state.range(1) != 0;
  auto packet = qel_bench::tcp_packet(size);
  // From the node: source 198.51.100.7 is allowed.
  auto s = bench_session(io, packet, false, 0);
  auto& adapter = static_cast<ReplayAdapter&>(*s->adapter);
  QueueTunnel q(*s->clock);
  auto task = core::spawn(io, client::downlink_task(s, q.tunnel, metrics));
  io.poll();

  // Batches of datagrams: plain frames, or FEC groups of 4 with index 1
  // lost and rebuilt from the parity. Four batches of 64 groups go round
  // the 256 group numbers, so every group is new to the window.
  std::vector<std::vector<Bytes>> batches(fec ? 4 : 1);
  if (!fec) {
    Bytes frame = {0};
    frame.insert(frame.end(), packet.begin(), packet.end());
    batches[0].assign(kBatch, frame);
  } else {
    for (std::size_t g = 0; g < 256; ++g) {
      auto& batch = batches[g / 64];
      Bytes parity;
      for (std::uint8_t i = 0; i < 4; ++i) {
        core::xor_symbol(parity, packet);
        if (i == 1) continue;
        Bytes frame = {1, static_cast<std::uint8_t>(g), i};
        frame.insert(frame.end(), packet.begin(), packet.end());
        batch.push_back(std::move(frame));
      }
      batch.push_back(core::encode_fec_parity_frame(static_cast<std::uint8_t>(g), 4, parity));
    }
  }
  const std::uint64_t per_batch = batches[0].size();  // FEC: 3 received and 1 rebuilt per 4 datagrams

  std::uint64_t packets = 0, allocs = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& batch = batches[next];
    next = (next + 1) % batches.size();
    const auto before = qel_bench::heap_allocations();
    const auto target = adapter.sent + per_batch;
    for (const auto& d : batch) (void)(*q.incoming)->push(d);  // as the stream reader does
    while (adapter.sent < target) {
      if (io.run_one() == 0) {
        state.SkipWithError("the downlink stopped short");
        return;
      }
    }
    allocs += qel_bench::heap_allocations() - before;
    packets += per_batch;
  }
  report(state, packets, allocs);
  q.incoming.reset();
  io.run();
}
BENCHMARK(BM_Downlink)->ArgNames({"bytes", "fec"})->Args({64, 0})->Args({1280, 0})->Args({1280, 1});

}  // namespace
