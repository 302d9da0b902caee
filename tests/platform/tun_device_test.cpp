/*
 * Checks the adapter settings, the refusals of create_tun, and packet traffic through TunDevice
 * with a socket pair in place of a TUN interface. The fixture gives one end to the device and the
 * tests act as the kernel at the other. Sends and receives are coroutines that advance only while
 * io_ runs, and an optional that stays empty shows one still parked. Once run() or poll() has used
 * up all work the context is stopped, so restart() has to come before the next round.
 */
#include "qel-platform/coro_warnings.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ip_text.hpp"
#include "qel-platform/linux/tun_device.hpp"

namespace qel::platform {
namespace {

namespace asio = boost::asio;

using qel::test::net;

TEST(AdapterSettings, LastIpv4WinsIpv6InOrder) {
  std::vector<AdapterAddress> in{net("10.0.0.2/32"), net("fd00::2/64"), net("10.0.0.3/32"), net("fd00:1::2/64")};
  auto s = adapter_settings("qel0", in, 1380);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ipv4, AdapterAddress(net("10.0.0.3/32")));
  EXPECT_EQ(s->ipv6, (std::vector<AdapterAddress>{net("fd00::2/64"), net("fd00:1::2/64")}));
  EXPECT_EQ(s->mtu, 1380);
  EXPECT_FALSE(adapter_settings("qel0", {}, 1280)->ipv4);
}

// The constructor takes 33 and 129 as they are, so adapter_settings is where they are caught. One
// bad entry fails the whole list, even after a good one; 32 and 128 still pass.
TEST(AdapterSettings, PrefixLengthBeyondTheFamily) {
  for (AdapterAddress bad : {AdapterAddress(*IpAddr::parse("10.0.0.2"), 33), AdapterAddress(*IpAddr::parse("fd00::2"), 129)}) {
    std::vector<AdapterAddress> in{net("10.0.0.1/24"), bad};
    EXPECT_EQ(adapter_settings("qel0", in, 1280).error().display(), "invalid IP prefix length");
  }
  std::vector<AdapterAddress> edge{AdapterAddress(*IpAddr::parse("10.0.0.2"), 32), AdapterAddress(*IpAddr::parse("fd00::2"), 128)};
  EXPECT_TRUE(adapter_settings("qel0", edge, 1280));
}

TEST(CreateTun, MissingDeviceAndBadPrefixCreateNothing) {
  asio::io_context io;
  auto dir = std::filesystem::temp_directory_path() / ("qel-tun-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "folder");
  std::vector<AdapterAddress> addrs{net("192.0.2.1/24")};
  // A path that does not exist and a folder get the same message and error code.
  struct Case {
    std::string path;
  } missing[] = {{(dir / "absent").string()}, {(dir / "folder").string()}};
  for (const auto& c : missing) {
    auto r = create_tun(io.get_executor(), "qel0", addrs, 1280, TunOptions{c.path, nullptr});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.path + " is missing");
    ASSERT_TRUE(r.error().root_as<std::error_code>());
    EXPECT_EQ(*r.error().root_as<std::error_code>(), std::errc::no_such_file_or_directory);
  }
  std::filesystem::remove_all(dir);
  // A character device that is not the TUN driver: the prefix check comes
  // before anything is opened.
  std::vector<AdapterAddress> bad{AdapterAddress(*IpAddr::parse("192.0.2.1"), 33)};
  EXPECT_EQ(create_tun(io.get_executor(), "qel0", bad, 1280, TunOptions{"/dev/null", nullptr}).error().display(),
            "invalid IP prefix length");
}

// A SOCK_SEQPACKET pair keeps packet boundaries like a TUN descriptor.
class TunStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    // A small send buffer on the device's side fills soon, so the full-ring test reaches a parked
    // send quickly.
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Stored before adopt is checked, so TearDown closes this end even if adoption fails. The
    // other end is left to the device.
    peer_ = fds[1];
    auto dev = TunDevice::adopt(io_.get_executor(), fds[0], "standin0");
    ASSERT_TRUE(dev);
    dev_ = *dev;
  }
  void TearDown() override {
    dev_.reset();
    if (peer_ >= 0) ::close(peer_);
  }
  // Runs the task on io_ and stores its result in out, captured by reference: out has to stay at
  // the same address until the task ends.
  template <class T>
  void spawn(asio::awaitable<T> task, std::optional<T>& out) {
    asio::co_spawn(io_, std::move(task), [&out](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  }
  // The bound slot lets signal.emit() reach the running coroutine; signal has to outlive it too.
  template <class T>
  void spawn(asio::awaitable<T> task, std::optional<T>& out, asio::cancellation_signal& signal) {
    asio::co_spawn(io_, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [&out](std::exception_ptr, T v) { out.emplace(std::move(v)); }));
  }

  // Declared before dev_, so it is destroyed after the device that uses its executor.
  asio::io_context io_;
  std::shared_ptr<TunDevice> dev_;
  int peer_ = -1;
};

TEST_F(TunStandIn, PacketsBothWays) {
  std::vector<std::uint8_t> pkt{0x45, 1, 2, 3};
  std::optional<Result<std::size_t>> sent;
  spawn(tun_send(*dev_, pkt), sent);
  io_.run();
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(**sent, 4u);
  std::uint8_t buf[64];
  EXPECT_EQ(::read(peer_, buf, sizeof buf), 4);

  // A receive with nothing waiting parks without blocking the loop, then
  // completes when the packet comes.
  std::vector<std::uint8_t> in(64);
  std::optional<Result<std::size_t>> got;
  spawn(tun_recv(*dev_, in), got);
  io_.restart();
  io_.poll();
  EXPECT_FALSE(got);
  ASSERT_EQ(::write(peer_, "\x60\x00\x00", 3), 3);
  io_.run();
  ASSERT_TRUE(got && *got);
  // The length of the packet, not of the 64-byte buffer.
  EXPECT_EQ(**got, 3u);
  EXPECT_EQ(in[0], 0x60);
}

TEST_F(TunStandIn, SendOnAFullRingCompletesOnceItDrains) {
  std::vector<std::uint8_t> pkt(1000, 0x45);
  int queued = 0;
  // Each optional sits on the heap because the handlers keep references: growing the vector moves
  // the pointers, not the optionals.
  std::vector<std::unique_ptr<std::optional<Result<std::size_t>>>> sends;
  for (;;) {
    sends.push_back(std::make_unique<std::optional<Result<std::size_t>>>());
    spawn(tun_send(*dev_, pkt), *sends.back());
    io_.restart();
    io_.poll();
    if (!*sends.back()) break;  // parked: the ring is full, the loop is free
    ASSERT_TRUE(**sends.back());
    ++queued;
    ASSERT_LT(queued, 10000);
  }
  EXPECT_GT(queued, 0);
  // The parked send completes once the peer drains.
  std::uint8_t buf[2048];
  int drained = 0;
  while (::recv(peer_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++drained;
  // The parked packet is not among them: it is written only when io_ runs again.
  EXPECT_EQ(drained, queued);
  io_.restart();
  io_.run();
  ASSERT_TRUE(*sends.back());
  ASSERT_TRUE(**sends.back());
  EXPECT_EQ(***sends.back(), 1000u);
  EXPECT_EQ(::recv(peer_, buf, sizeof buf, MSG_DONTWAIT), 1000);
}

// close() comes from another thread, yet the result is delivered on the thread that runs io_.
TEST_F(TunStandIn, CloseEndsAParkedReceiveAtOnce) {
  std::vector<std::uint8_t> in(64);
  std::optional<Result<std::size_t>> got;
  spawn(tun_recv(*dev_, in), got);
  io_.poll();
  ASSERT_FALSE(got);
  // From another thread, as the service's stop path would.
  std::thread([&] { dev_->close(); }).join();
  io_.restart();
  io_.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().display(), kAdapterClosed);
  // Later operations fail the same way; close is idempotent.
  dev_->close();
  std::optional<Result<std::size_t>> later;
  std::vector<std::uint8_t> pkt{0x45};
  spawn(tun_send(*dev_, pkt), later);
  io_.restart();
  io_.run();
  EXPECT_EQ(later->error().display(), kAdapterClosed);
  EXPECT_FALSE(dev_->set_mtu(1280));
}

TEST_F(TunStandIn, CancellingTheTaskEndsAParkedReceive) {
  std::vector<std::uint8_t> in(64);
  std::optional<Result<std::size_t>> got;
  asio::cancellation_signal signal;
  spawn(tun_recv(*dev_, in), got, signal);
  io_.poll();
  ASSERT_FALSE(got);
  // Terminal is the kind of cancellation a co_spawn coroutine accepts by default. It ends this
  // receive alone and leaves the device open.
  signal.emit(asio::cancellation_type::terminal);
  io_.restart();
  io_.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_FALSE(dev_->is_closed());
  // The adapter stays usable.
  ASSERT_EQ(::write(peer_, "\x45", 1), 1);
  std::optional<Result<std::size_t>> again;
  spawn(tun_recv(*dev_, in), again);
  io_.restart();
  io_.run();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, 1u);
}

}  // namespace
}  // namespace qel::platform
