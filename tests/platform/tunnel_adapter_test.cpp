// The tunnel adapter contract, run against each backend the packet paths
// can be given: the TUN device (over a packet socket pair standing in for
// /dev/net/tun) and the in-memory adapter of the tests.

#include "qel-platform/coro_warnings.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qel-platform/linux/tun_device.hpp"
#include "qel-platform/tunnel_adapter.hpp"
#include "support/memory_adapter.hpp"

namespace qel::platform {
namespace {

namespace asio = boost::asio;
using Packet = std::vector<std::uint8_t>;

// One backend with the far side of its packets.
struct Backend {
  std::shared_ptr<TunnelAdapter> adapter;
  std::function<void(const Packet&)> deliver;  // the next receive gets it
  std::function<Packet()> take_sent;           // the oldest packet sent
};

Backend tun_backend(asio::io_context& io) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  auto dev = TunDevice::adopt(io.get_executor(), fds[0], "standin0");
  EXPECT_TRUE(dev);
  auto peer = std::shared_ptr<int>(new int(fds[1]), [](int* fd) {
    ::close(*fd);
    delete fd;
  });
  return {*dev, [peer](const Packet& p) { EXPECT_EQ(::write(*peer, p.data(), p.size()), static_cast<ssize_t>(p.size())); },
          [peer] {
            Packet buf(65536);
            auto n = ::read(*peer, buf.data(), buf.size());
            buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            return buf;
          }};
}

Backend memory_backend(asio::io_context& io) {
  auto mem = std::make_shared<test::MemoryAdapter>(io.get_executor(), "standin0");
  auto taken = std::make_shared<std::size_t>(0);
  return {mem, [mem](const Packet& p) { mem->deliver(p); },
          [mem, taken] { return *taken < mem->sent().size() ? mem->sent()[(*taken)++] : Packet{}; }};
}

class AdapterContract : public ::testing::TestWithParam<Backend (*)(asio::io_context&)> {
 protected:
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(task), [out](std::exception_ptr, T v) { out->emplace(std::move(v)); });
    return out;
  }

  asio::io_context io_;
};

TEST_P(AdapterContract, PacketsBothWaysNameMtuAndClose) {
  Backend b = GetParam()(io_);
  TunnelAdapter& adapter = *b.adapter;
  EXPECT_EQ(adapter.name(), "standin0");

  const Packet out{0x45, 0, 0, 4};
  auto sent = spawn(adapter.send(out));
  io_.run();
  ASSERT_TRUE(*sent && **sent);
  EXPECT_EQ(***sent, 4u);
  EXPECT_EQ(b.take_sent(), out);

  // A receive parks until a packet comes, without holding the loop.
  Packet buf(64);
  auto got = spawn(adapter.receive(buf));
  io_.restart();
  io_.poll();
  EXPECT_FALSE(*got);
  b.deliver({0x60, 1, 2});
  io_.restart();
  io_.run();
  ASSERT_TRUE(*got && **got);
  EXPECT_EQ(***got, 3u);
  EXPECT_EQ(buf[0], 0x60);

  // Closing ends a parked receive and every later operation.
  auto parked = spawn(adapter.receive(buf));
  io_.restart();
  io_.poll();
  EXPECT_FALSE(*parked);
  adapter.close();
  adapter.close();
  io_.restart();
  io_.run();
  ASSERT_TRUE(*parked);
  ASSERT_FALSE(**parked);
  EXPECT_EQ((*parked)->error().display(), kAdapterClosed);
  EXPECT_TRUE(adapter.is_closed());
  auto late = spawn(adapter.send(out));
  io_.restart();
  io_.run();
  ASSERT_TRUE(*late);
  EXPECT_EQ((*late)->error().display(), kAdapterClosed);
  EXPECT_EQ(adapter.set_mtu(1400).error().display(), kAdapterClosed);
}

INSTANTIATE_TEST_SUITE_P(Backends, AdapterContract, ::testing::Values(&tun_backend, &memory_backend),
                         [](const auto& info) { return info.index == 0 ? std::string("Tun") : std::string("Memory"); });

TEST(MemoryAdapter, RecordsMtuAndInjectedFaults) {
  asio::io_context io;
  test::MemoryAdapter mem(io.get_executor(), "qel0", 1280);
  EXPECT_EQ(mem.mtu(), 1280);
  ASSERT_TRUE(mem.set_mtu(1380));
  mem.fail_next_set_mtu(Error("busy"));
  EXPECT_EQ(mem.set_mtu(1400).error().display(), "busy");
  EXPECT_EQ(mem.mtu(), 1380);
  EXPECT_EQ(mem.mtu_changes(), std::vector<std::uint16_t>{1380});

  mem.fail_next_send(Error("no buffer space"));
  const Packet p{0x45, 9};
  std::optional<Result<std::size_t>> first, second;
  asio::co_spawn(io, mem.send(p), [&](std::exception_ptr, Result<std::size_t> r) { first = std::move(r); });
  asio::co_spawn(io, mem.send(p), [&](std::exception_ptr, Result<std::size_t> r) { second = std::move(r); });
  io.run();
  EXPECT_EQ(first->error().display(), "no buffer space");
  EXPECT_EQ(second->value(), 2u);
  EXPECT_EQ(mem.sent().size(), 1u);

  // A packet longer than the buffer is cut to it, as a TUN read does.
  mem.deliver(Packet(100, 7));
  Packet small(10);
  std::optional<Result<std::size_t>> got;
  asio::co_spawn(io, mem.receive(small), [&](std::exception_ptr, Result<std::size_t> r) { got = std::move(r); });
  io.restart();
  io.run();
  EXPECT_EQ(got->value(), 10u);
}

TEST(MemoryAdapter, ParkedReceiveIsDestroyedWithItsContext) {
  // The wait is an Asio operation: destroying the loop destroys the parked
  // coroutine, and with it what it holds.
  auto guard = std::make_shared<int>(0);
  std::weak_ptr<int> watch = guard;
  {
    asio::io_context io;
    auto mem = std::make_shared<test::MemoryAdapter>(io.get_executor(), "qel0");
    asio::co_spawn(
        io,
        [mem, held = std::move(guard)]() -> asio::awaitable<void> {
          Packet buf(16);
          auto r = co_await mem->receive(buf);
          (void)r;
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qel::platform
