// Host tests: a real TUN device inside a network namespace of the test's own.
#include "qel-platform/coro_warnings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ip_text.hpp"
#include "qel-platform/linux/tun_device.hpp"
#include "support/netns.hpp"
#include "support/run_sync.hpp"

namespace qel::platform {
namespace {

namespace asio = boost::asio;
using test::NetNs;
using test::run_sync;

using qel::test::net;

// The Internet checksum: adds up big-endian 16-bit words, folds the carries back into the low 16
// bits and inverts the result. For the bytes 01 02 03 the sum is 0x0102 + 0x0300 = 0x0402 and the
// result 0xFBFD.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// IPv4 + UDP (checksum 0, allowed for IPv4).
std::vector<std::uint8_t> udp4(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::uint16_t sport,
                               std::uint16_t dport, std::string_view payload) {
  std::size_t total = 20 + 8 + payload.size();
  std::vector<std::uint8_t> p(total, 0);
  // Version 4 and a header of 5 words of 4 bytes, which is the 20 bytes used for the offsets
  // below.
  p[0] = 0x45;
  // Lengths and ports go in high byte first. For "hello" the total is 33, so the bytes are 0x00
  // and 0x21.
  p[2] = total >> 8;
  p[3] = total & 0xFF;
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // Has to come after the other header fields are filled in and while bytes 10 and 11 are still
  // zero, because the sum covers them as well.
  auto c = checksum(p.data(), 20);
  p[10] = c >> 8;
  p[11] = c & 0xFF;
  p[20] = sport >> 8;
  p[21] = sport & 0xFF;
  p[22] = dport >> 8;
  p[23] = dport & 0xFF;
  // The UDP length includes its own 8 header bytes, so 13 for "hello".
  p[24] = (8 + payload.size()) >> 8;
  p[25] = (8 + payload.size()) & 0xFF;
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// Returns a bound socket that the caller must close, or -1 if the bind fails. A socket belongs to
// the network namespace of the thread that creates it, so the tests call this through run_inside.
int udp_socket(int family, const std::string& bind_addr, std::uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Limits a receive to five seconds, so a lost packet fails the test instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, bind_addr.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ::inet_pton(AF_INET6, bind_addr.c_str(), &sa.sin6_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  }
  return fd;
}

// Reads packets until one matches, for at most a few seconds.
template <class Match>
asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_until(TunDevice& dev, Match match) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer guard(ex, std::chrono::seconds(5));
  bool expired = false;
  // Closing the device is what ends a receive that is still waiting. After a cancel the handler
  // gets an error and touches neither captured reference, which matters because the coroutine's
  // frame may be gone by then.
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      expired = true;
      dev.close();
    }
  });
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    auto op = tun_recv(dev, buf);
    auto n = co_await std::move(op);
    if (!n || expired) co_return std::nullopt;
    // Copies just the bytes of this packet; buf is reused and may hold the rest of a longer one.
    std::vector<std::uint8_t> pkt(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    // Other packets are dropped, since the kernel also sends traffic of its own into a new
    // interface.
    if (match(pkt)) {
      guard.cancel();
      co_return pkt;
    }
  }
}

class HostTun : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_TUN();
    auto ns = NetNs::create();
    ASSERT_TRUE(ns) << ns.error().display();
    ns_ = std::move(*ns);
    runner_.emplace(ns_->runner());
  }
  // Creates the device from inside the namespace so that the interface appears there, while its
  // configuration commands go through runner_, which works in the same namespace.
  Result<std::shared_ptr<TunDevice>> create(std::string name, std::vector<AdapterAddress> addrs, std::uint16_t mtu) {
    return ns_->run_inside([&] {
      return create_tun(io_.get_executor(), name, addrs, mtu, TunOptions{std::string(kTunDevicePath), &*runner_});
    });
  }
  nlohmann::json link_json(const std::string& name) {
    auto out = ns_->ip({"-j", "addr", "show", "dev", name});
    if (!out) return nullptr;
    // Parses without exceptions: bad JSON gives a discarded value, which is not an array and so
    // ends as null like a missing device.
    auto j = nlohmann::json::parse(*out, nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : nlohmann::json();
  }

  asio::io_context io_;
  std::unique_ptr<NetNs> ns_;
  std::optional<ProcessRunner> runner_;
};

TEST_F(HostTun, CreatedWithAddressesAndMtuAndCarriesPacketsBothWays) {
  std::vector<AdapterAddress> addrs{net("198.51.100.9/32"), net("192.0.2.1/24"), net("2001:db8::1/64"),
                                    net("2001:db8:1::1/64")};
  auto dev = create("qeltun0", addrs, 1400);
  ASSERT_TRUE(dev) << dev.error().display();
  EXPECT_EQ((*dev)->interface_alias(), "qeltun0");

  auto link = link_json("qeltun0");
  ASSERT_TRUE(link.is_object());
  EXPECT_EQ(link["mtu"], 1400);
  std::vector<std::string> v4, v6;
  for (const auto& a : link["addr_info"]) {
    // Skips link-local addresses, which the kernel assigns by itself.
    if (a["scope"] != "global") continue;
    std::string text = fmt::format("{}/{}", a["local"].get<std::string>(), a["prefixlen"].get<int>());
    (a["family"] == "inet" ? v4 : v6).push_back(text);
  }
  EXPECT_EQ(v4, std::vector<std::string>{"192.0.2.1/24"});  // the last IPv4 network wins
  // The order in which the kernel lists addresses is not part of the test. As text, "2001:db8:1::"
  // sorts before "2001:db8::" because '1' comes before ':'.
  std::sort(v6.begin(), v6.end());
  EXPECT_EQ(v6, (std::vector<std::string>{"2001:db8:1::1/64", "2001:db8::1/64"}));

  // The sockets stay in the namespace they were made in, so they can be used below from outside
  // run_inside.
  int sock4 = ns_->run_inside([] { return udp_socket(AF_INET, "192.0.2.1", 5000); });
  int sock6 = ns_->run_inside([] { return udp_socket(AF_INET6, "2001:db8::1", 5001); });
  ASSERT_GE(sock4, 0);
  ASSERT_GE(sock6, 0);

  // Into the host: a packet written to the adapter reaches a socket.
  auto pkt = udp4({192, 0, 2, 2}, {192, 0, 2, 1}, 40000, 5000, "hello");
  auto sent = run_sync(io_, tun_send(**dev, pkt));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(*sent, pkt.size());
  char buf[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  auto n = ::recvfrom(sock4, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  // The socket delivers the payload alone, without the 28 header bytes; a wrong header checksum in
  // udp4 would have made the kernel drop the packet.
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(ntohs(from.sin_port), 40000);

  // Out of the host: packets routed into the adapter are read back from it.
  sockaddr_in to4{};
  to4.sin_family = AF_INET;
  to4.sin_port = htons(6000);
  ::inet_pton(AF_INET, "192.0.2.77", &to4.sin_addr);
  ASSERT_EQ(::sendto(sock4, "world", 5, 0, reinterpret_cast<sockaddr*>(&to4), sizeof to4), 5);
  auto got4 = run_sync(io_, read_until(**dev, [](const std::vector<std::uint8_t>& p) {
                         // 33 is 20 + 8 + 5 bytes; byte 9 is the protocol (17 for UDP) and bytes
                         // 16 to 19 are the destination.
                         return p.size() == 33 && p[0] == 0x45 && p[9] == 17 && p[16] == 192 && p[17] == 0 &&
                                p[18] == 2 && p[19] == 77;
                       }));
  ASSERT_TRUE(got4);
  EXPECT_EQ(std::string(got4->begin() + 28, got4->end()), "world");

  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = htons(6001);
  ::inet_pton(AF_INET6, "2001:db8::77", &to6.sin6_addr);
  ASSERT_EQ(::sendto(sock6, "six", 3, 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6), 3);
  auto got6 = run_sync(io_, read_until(**dev, [](const std::vector<std::uint8_t>& p) {
                         // The IPv6 header has 40 bytes: the version is in the top half of byte 0,
                         // the next header in byte 6 and the end of the destination in byte 39.
                         return p.size() == 40 + 8 + 3 && (p[0] >> 4) == 6 && p[6] == 17 && p[39] == 0x77;
                       }));
  ASSERT_TRUE(got6);
  EXPECT_EQ(std::string(got6->begin() + 48, got6->end()), "six");
  ::close(sock4);
  ::close(sock6);

  // The MTU changes in place.
  ASSERT_TRUE((*dev)->set_mtu(1300));
  // Read back from the kernel, so the change must have reached the interface itself.
  EXPECT_EQ(link_json("qeltun0")["mtu"], 1300);
}

TEST_F(HostTun, CloseEndsAParkedReceiveAndRemovesTheInterface) {
  std::vector<AdapterAddress> addrs{net("192.0.2.1/24")};
  auto dev = create("qeltun0", addrs, 1400);
  ASSERT_TRUE(dev) << dev.error().display();
  std::vector<std::uint8_t> buf(2048);
  std::optional<Result<std::size_t>> got;
  // Drain whatever the kernel sent on link-up, then park.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto op = tun_recv(**dev, buf);
      auto r = co_await std::move(op);
      // Packets are ignored; only a failed receive ends the loop, and its error is what the test
      // checks.
      if (!r) {
        got = std::move(r);
        co_return;
      }
    }
  }, asio::detached);
  // Runs what is ready without blocking, so the coroutine has started and is waiting in tun_recv
  // before the close.
  io_.poll();
  // Closes from another thread and joins it, so the close is complete before io_ runs again.
  std::thread([&] { (*dev)->close(); }).join();
  // Returns once the receive has ended; a close that did not wake it would leave this call
  // waiting.
  io_.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error().display(), kAdapterClosed);
  EXPECT_FALSE(ns_->ip({"link", "show", "dev", "qeltun0"}));  // gone while we still hold the object
}

TEST_F(HostTun, FailedConfigurationLeavesNoAdapter) {
  // IPv6 needs an MTU of at least 1280: the address cannot be added.
  std::vector<AdapterAddress> addrs{net("192.0.2.1/24"), net("2001:db8::1/64")};
  auto dev = create("qeltun1", addrs, 1200);
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().display().find("ip -6 addr add 2001:db8::1/64 dev qeltun1 nodad failed"), std::string::npos)
      << dev.error().display();
  // The failure comes after the interface was created, so the failed attempt has to take it down
  // again.
  EXPECT_FALSE(ns_->ip({"link", "show", "dev", "qeltun1"}));
  // The same request without the IPv6 address succeeds (the caller's retry).
  std::vector<AdapterAddress> v4only{net("192.0.2.1/24")};
  // Reuses the name qeltun1, which works only if nothing of the first attempt is left.
  EXPECT_TRUE(create("qeltun1", v4only, 1200));
}

}  // namespace
}  // namespace qel::platform
