#include "qel-platform/coro_warnings.hpp"

// What one wake-up costs in the async toolkit's waits: a task parked on a
// notify, on a queue's receive and on a datagram ring's pop is woken by
// another task on the same io_context, over and over. The tasks are spawned
// as the real ones are (core::spawn), so the waits sit below the same
// coroutine depth.
//
// Counters: wakes/s (items_per_second); allocs/wake, every heap allocation
// while the batch ran.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "heap_count.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/queue.hpp"
#include "qel-core/async/race.hpp"
#include "qel-core/async/task.hpp"
#include "qel-transport/datagram_ring.hpp"

namespace {

using namespace qel;
namespace asio = boost::asio;

constexpr int kWakes = 1000;

void report(benchmark::State& state, std::uint64_t wakes, std::uint64_t allocs) {
  state.SetItemsProcessed(static_cast<std::int64_t>(wakes));
  state.counters["allocs/wake"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(wakes));
}

// Runs `io` until `done` counts `target` wakes.
bool drive(asio::io_context& io, const std::uint64_t& done, std::uint64_t target) {
  while (done < target)
    if (io.run_one() == 0) return false;
  return true;
}

// Two tasks hand a permit back and forth through two notifies.
void BM_NotifyPingPong(benchmark::State& state) {
  asio::io_context io;
  core::Notify ping, pong;
  std::uint64_t woken = 0;
  auto server = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto w = ping.notified();
      co_await std::move(w);
      ++woken;
      pong.notify_one();
    }
  };
  auto client = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto w = pong.notified();
      co_await std::move(w);
      ++woken;
      ping.notify_one();
    }
  };
  auto a = core::spawn(io, server());
  auto b = core::spawn(io, client());
  io.poll();
  ping.notify_one();
  std::uint64_t wakes = 0, allocs = 0;
  for (auto _ : state) {
    const auto before = qel_bench::heap_allocations();
    if (!drive(io, woken, woken + kWakes)) return state.SkipWithError("the tasks stopped");
    allocs += qel_bench::heap_allocations() - before;
    wakes += kWakes;
  }
  report(state, wakes, allocs);
  a.abort();
  b.abort();
  io.poll();
}
BENCHMARK(BM_NotifyPingPong);

// A receiver parked on an empty queue, woken by each send.
void BM_QueueReceive(benchmark::State& state) {
  asio::io_context io;
  auto [tx, rx] = core::make_queue<int>(64);
  std::uint64_t woken = 0;
  auto receiver = [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto r = rx.recv();
      auto v = co_await std::move(r);
      if (!v) co_return;
      ++woken;
    }
  };
  auto task = core::spawn(io, receiver());
  io.poll();
  std::uint64_t wakes = 0, allocs = 0;
  for (auto _ : state) {
    const auto before = qel_bench::heap_allocations();
    for (int i = 0; i < kWakes; ++i) {
      (void)tx.try_send(1);
      const auto want = woken + 1;
      if (!drive(io, woken, want)) return state.SkipWithError("the receiver stopped");
    }
    allocs += qel_bench::heap_allocations() - before;
    wakes += kWakes;
  }
  report(state, wakes, allocs);
  tx.close();
  io.run();
}
BENCHMARK(BM_QueueReceive);

// A reader parked on an empty datagram ring, woken by each push, handing
// each buffer back as the downlink does.
void BM_DatagramRingPop(benchmark::State& state) {
  asio::io_context io;
  auto ring = std::make_shared<transport::DatagramRing>(1024);
  std::uint64_t woken = 0;
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto p = transport::DatagramRing::pop(ring);
      auto d = co_await std::move(p);
      if (!d) co_return;
      ++woken;
      ring->recycle(std::move(*d));
    }
  };
  auto task = core::spawn(io, reader());
  io.poll();
  const Bytes payload(1280, 0x45);
  std::uint64_t wakes = 0, allocs = 0;
  for (auto _ : state) {
    const auto before = qel_bench::heap_allocations();
    for (int i = 0; i < kWakes; ++i) {
      (void)ring->push(payload);
      const auto want = woken + 1;
      if (!drive(io, woken, want)) return state.SkipWithError("the reader stopped");
    }
    allocs += qel_bench::heap_allocations() - before;
    wakes += kWakes;
  }
  report(state, wakes, allocs);
  ring->close();
  io.run();
}
BENCHMARK(BM_DatagramRingPop);

// A race of two notifies, one of which is woken each round.
void BM_RaceOfTwoNotifies(benchmark::State& state) {
  asio::io_context io;
  core::Notify left, right;
  std::uint64_t woken = 0;
  auto racer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = core::race(left.notified(), right.notified());
      (void)co_await std::move(r);
      ++woken;
    }
  };
  auto task = core::spawn(io, racer());
  io.poll();
  std::uint64_t wakes = 0, allocs = 0;
  for (auto _ : state) {
    const auto before = qel_bench::heap_allocations();
    for (int i = 0; i < kWakes; ++i) {
      (i % 2 ? left : right).notify_one();
      const auto want = woken + 1;
      if (!drive(io, woken, want)) return state.SkipWithError("the racer stopped");
    }
    allocs += qel_bench::heap_allocations() - before;
    wakes += kWakes;
  }
  report(state, wakes, allocs);
  task.abort();
  io.poll();
}
BENCHMARK(BM_RaceOfTwoNotifies);

// The path loop's wait: a wake or its next timer, woken before the timer
// (the common case while packets flow), on the real clock.
void BM_NotifiedUntilAWake(benchmark::State& state) {
  asio::io_context io;
  core::Notify wake;
  std::uint64_t woken = 0;
  auto loop = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto w = wake.notified_until(core::system_clock(), core::system_clock().now() + std::chrono::seconds(10));
      (void)co_await std::move(w);
      ++woken;
    }
  };
  auto task = core::spawn(io, loop());
  io.poll();
  std::uint64_t wakes = 0, allocs = 0;
  for (auto _ : state) {
    const auto before = qel_bench::heap_allocations();
    for (int i = 0; i < kWakes; ++i) {
      wake.notify_one();
      const auto want = woken + 1;
      if (!drive(io, woken, want)) return state.SkipWithError("the waiter stopped");
    }
    allocs += qel_bench::heap_allocations() - before;
    wakes += kWakes;
  }
  report(state, wakes, allocs);
  task.abort();
  io.poll();
}
BENCHMARK(BM_NotifiedUntilAWake);

}  // namespace
