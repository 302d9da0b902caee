// The readiness wait that leaves the epoll registration alone: it parks
// until an edge comes, completes at once for an edge that came while nobody
// waited, ends on cancellation and close, and loses no datagram under a
// sender on another thread.

#include "qel-platform/coro_warnings.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "qel-platform/linux/ready_wait.hpp"
#include "run_sync.hpp"

namespace qel::platform {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct Pair {
  asio::io_context io;
  udp::socket rx{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket tx{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Pair() { rx.non_blocking(true); }
  void send(char c = 'x') { tx.send_to(asio::buffer(&c, 1), rx.local_endpoint()); }
  // Reads until EAGAIN, as a caller does before it waits.
  int drain() {
    int n = 0;
    char b[16];
    while (::recv(rx.native_handle(), b, sizeof b, MSG_DONTWAIT) >= 0) ++n;
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    return n;
  }
};

// Starts a wait and reports its end into `ended`.
void wait(Pair& p, std::optional<boost::system::error_code>& ended, asio::cancellation_slot slot = {}) {
  async_wait_ready(p.rx, udp::socket::wait_read,
                   asio::bind_cancellation_slot(slot, [&ended](boost::system::error_code ec) { ended = ec; }));
}

// A new socket completes its first wait at once (a "try again" only): use
// that up, so the next wait parks.
void settle(Pair& p) {
  std::optional<boost::system::error_code> ended;
  wait(p, ended);
  ASSERT_TRUE(test::run_until(p.io, [&] { return ended.has_value(); }));
  p.drain();
}

TEST(ReadyWait, ParksUntilAnEdgeAndCompletesAtOnceForOneThatCameBefore) {
  Pair p;
  std::optional<boost::system::error_code> ended;
  settle(p);

  // Nothing came: it parks, and a datagram ends it.
  wait(p, ended);
  test::run_ready(p.io);
  EXPECT_FALSE(ended);
  p.send();
  ASSERT_TRUE(test::run_until(p.io, [&] { return ended.has_value(); }));
  EXPECT_FALSE(*ended);
  EXPECT_EQ(p.drain(), 1);

  // A datagram that came while nobody waited: the next wait ends at once.
  ended.reset();
  p.send();
  test::run_ready(p.io);  // the reactor sees the edge with no wait queued
  wait(p, ended);
  ASSERT_TRUE(test::run_until(p.io, [&] { return ended.has_value(); }));
  EXPECT_FALSE(*ended);
  EXPECT_EQ(p.drain(), 1);

  // That edge is used up: the wait after it parks again.
  ended.reset();
  wait(p, ended);
  test::run_ready(p.io);
  EXPECT_FALSE(ended);
  p.rx.close();
  ASSERT_TRUE(test::run_until(p.io, [&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, asio::error::operation_aborted);

  // A closed socket: refused at once.
  ended.reset();
  wait(p, ended);
  ASSERT_TRUE(test::run_until(p.io, [&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, asio::error::bad_descriptor);
}

TEST(ReadyWait, CancellationEndsAParkedWait) {
  Pair p;
  std::optional<boost::system::error_code> ended;
  settle(p);
  asio::cancellation_signal signal;
  wait(p, ended, signal.slot());
  test::run_ready(p.io);
  EXPECT_FALSE(ended);
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(test::run_until(p.io, [&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, asio::error::operation_aborted);
  // The socket still works: the next datagram ends the next wait.
  ended.reset();
  wait(p, ended);
  p.send();
  ASSERT_TRUE(test::run_until(p.io, [&] { return ended.has_value(); }));
  EXPECT_FALSE(*ended);
}

// A sender on another thread; the receiver drains until EAGAIN, then waits.
// An edge lost between the drain and the wait would stop it short. The
// sender keeps at most a few datagrams in flight, so the buffer never drops.
TEST(ReadyWait, NoDatagramIsLeftBehindUnderAConcurrentSender) {
  constexpr int kDatagrams = 20000;
  constexpr int kInFlight = 8;
  Pair p;
  std::atomic<int> received{0};
  std::function<void()> loop = [&] {
    received += p.drain();
    if (received.load() >= kDatagrams) return;
    async_wait_ready(p.rx, udp::socket::wait_read, [&](boost::system::error_code ec) {
      if (!ec) loop();
    });
  };
  asio::post(p.io, loop);
  std::thread receiver([&] { p.io.run(); });
  bool stalled = false;
  for (int sent = 0; sent < kDatagrams && !stalled; ++sent) {
    const auto limit = std::chrono::steady_clock::now() + test::kDeadlockGuard;
    while (sent - received.load() >= kInFlight && !stalled) {
      std::this_thread::yield();
      stalled = std::chrono::steady_clock::now() > limit;
    }
    p.send();
  }
  const auto limit = std::chrono::steady_clock::now() + test::kDeadlockGuard;
  while (received.load() < kDatagrams && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_FALSE(stalled);
  EXPECT_EQ(received.load(), kDatagrams);
  p.io.stop();
  receiver.join();
}

}  // namespace
}  // namespace qel::platform
