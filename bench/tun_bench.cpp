// Packets through a real TUN device inside a network namespace made for the
// run (root only; skipped otherwise): one writer, one reader, 64-byte and
// 1400-byte IP packets.
//   BM_TunRecv: a UDP socket writes packets routed into the device; the
//               benchmark reads them with tun_recv.
//   BM_TunSend: the benchmark writes packets with tun_send; a UDP socket in
//               the namespace reads them.
#include "qel-platform/coro_warnings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel-platform/linux/process_runner.hpp"
#include "qel-platform/linux/tun_device.hpp"

namespace {

namespace asio = boost::asio;
using namespace qel;
using namespace qel::platform;

// Moves UDP packets between ordinary sockets and a TUN device in a private network namespace. One
// environment, built on first use, serves all runs; if its setup fails it keeps an error text and
// both benchmarks skip. In each benchmark a helper thread works the socket side while a coroutine
// on the shared io context does the timed device calls. The device and sockets are created inside
// the namespace and keep belonging to it, so the benchmark threads can use them from outside.
constexpr std::uint16_t kSinkPort = 9000;

// Ones' complement sum of big-endian 16-bit words, with carries folded back in. For the 64-byte
// packet's header the sum is 0x20954, which folds to 0x0956 and inverts to 0xF6A9. An odd last
// byte would be left out; the caller passes 20 bytes.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// 192.0.2.2:40000 -> 192.0.2.1:9000, UDP checksum 0.
std::vector<std::uint8_t> udp_packet(std::size_t total) {
  std::vector<std::uint8_t> p(total, 0xA5);
  // Clears 20 bytes of IPv4 header and 8 of UDP header, so total must be at least 28. Fields not
  // set below stay zero.
  std::fill(p.begin(), p.begin() + 28, 0);
  // Version 4 and a header of five 32-bit words, which is 20 bytes.
  p[0] = 0x45;
  // Big-endian: 1400 is 0x0578, stored as 05 78.
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t src[] = {192, 0, 2, 2}, dst[] = {192, 0, 2, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  // Runs after the addresses are in place and while bytes 10 and 11 are still zero, as the IPv4
  // checksum requires.
  auto c = checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(c >> 8);
  p[11] = static_cast<std::uint8_t>(c);
  p[20] = 40000 >> 8;
  p[21] = 40000 & 0xFF;
  p[22] = kSinkPort >> 8;
  p[23] = kSinkPort & 0xFF;
  // The UDP length leaves out the IP header: 1380 for a 1400-byte packet.
  p[24] = static_cast<std::uint8_t>((total - 20) >> 8);
  p[25] = static_cast<std::uint8_t>(total - 20);
  return p;
}

struct BenchNet {
  // The random part keeps a namespace left by a dead run with the same pid
  // from blocking this one.
  std::string ns = fmt::format("qelbench{}r{:08x}", ::getpid(), std::random_device{}());
  std::string error;
  asio::io_context io;
  std::shared_ptr<TunDevice> dev;
  int sink = -1;    // bound to 192.0.2.1:9000 inside the namespace
  int source = -1;  // sends to 192.0.2.77, routed into the device

  BenchNet() {
    if (::geteuid() != 0) {
      error = "needs root to create a network namespace and a TUN device";
      return;
    }
    ProcessRunner host;
    if (auto r = run_command_blocking(host, "ip", {"netns", "add", ns}); !r) {
      error = r.error().display();
      // An empty name tells the destructor that there is no namespace to delete.
      ns.clear();
      return;
    }
    ProcessRunner inside(ProcessRunnerOptions{std::chrono::seconds(10), {"ip", "netns", "exec", ns}, 1 << 20});
    // setns() moves just the calling thread, so a short-lived one enters the namespace and the
    // benchmark thread stays in its own. The immediate join lets it write the members without a
    // lock.
    std::thread([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        error = "cannot enter the namespace";
        return;
      }
      ::close(fd);
      std::vector<AdapterAddress> addrs{*IpNetwork::parse("192.0.2.1/24")};
      auto d = create_tun(io.get_executor(), "qelbench0", addrs, 1500, TunOptions{std::string(kTunDevicePath), &inside});
      if (!d) {
        error = d.error().display();
        return;
      }
      dev = *d;
      // 8 MiB. SO_RCVBUFFORCE may go beyond the system's usual receive buffer limit, which needs
      // the privilege checked for at the start.
      int big = 8 << 20;
      sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ::setsockopt(sink, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kSinkPort);
      ::inet_pton(AF_INET, "192.0.2.1", &sa.sin_addr);
      if (::bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) error = "cannot bind the sink socket";
      // A 200 ms receive timeout, so that the reader thread in BM_TunSend wakes up and sees its
      // stop flag even when no packets come.
      timeval tv{0, 200000};
      ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      source = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }).join();
    // Let the reader rather than the queue length bound the receive rate.
    (void)run_command_blocking(inside, "ip", {"link", "set", "dev", "qelbench0", "txqueuelen", "10000"});
  }
  ~BenchNet() {
    // The device and sockets go before the namespace is deleted, as open sockets would keep it
    // alive after its name is gone.
    dev.reset();
    if (sink >= 0) ::close(sink);
    if (source >= 0) ::close(source);
    if (!ns.empty()) {
      ProcessRunner host;
      (void)run_command_blocking(host, "ip", {"netns", "del", ns});
    }
  }
};

BenchNet& bench_net() {
  static BenchNet net;
  return net;
}

void BM_TunRecv(benchmark::State& state) {
  auto& net = bench_net();
  if (!net.error.empty()) {
    state.SkipWithError(net.error.c_str());
    return;
  }
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Takes off 20 bytes of IP and 8 of UDP header, so the packet read from the device has the
    // requested size: 36 bytes of payload for 64.
    std::vector<char> payload(size - 28, 'x');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9001);
    ::inet_pton(AF_INET, "192.0.2.77", &to.sin_addr);
    // Sends flat out and ignores failures, so that the device has packets waiting. Relaxed order
    // is enough because the flag guards no other data.
    while (!stop.load(std::memory_order_relaxed))
      ::sendto(net.source, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  });
  // Larger than the device's MTU of 1500, so a whole packet fits.
  std::vector<std::uint8_t> buf(2048);
  std::size_t bytes = 0;
  asio::co_spawn(net.io, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto op = tun_recv(*net.dev, buf);
      auto n = co_await std::move(op);
      if (!n) {
        state.SkipWithError(n.error().display().c_str());
        break;
      }
      bytes += *n;
    }
  }, asio::detached);
  // run() leaves the context stopped once it is out of work, and the context is shared between
  // runs. Without restart() the next run() would return at once and the coroutine just spawned
  // would not execute.
  net.io.restart();
  net.io.run();
  // Set after run() returns, so the writer keeps sending until the last timed read is done.
  stop = true;
  writer.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_TunSend(benchmark::State& state) {
  auto& net = bench_net();
  if (!net.error.empty()) {
    state.SkipWithError(net.error.c_str());
    return;
  }
  const auto packet = udp_packet(static_cast<std::size_t>(state.range(0)));
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> delivered{0};
  std::thread reader([&] {
    char buf[2048];
    // A timeout makes recv() return -1, which is not counted and leads back to the check of the
    // flag.
    while (!stop.load(std::memory_order_relaxed))
      if (::recv(net.sink, buf, sizeof buf, 0) > 0) delivered.fetch_add(1, std::memory_order_relaxed);
  });
  asio::co_spawn(net.io, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto op = tun_send(*net.dev, packet);
      auto n = co_await std::move(op);
      if (!n) {
        state.SkipWithError(n.error().display().c_str());
        break;
      }
    }
  }, asio::detached);
  net.io.restart();
  net.io.run();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reader catch up
  // Packets still unread after the pause are left out of the delivered count.
  stop = true;
  reader.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
  // The share of sent packets that reached the socket: 950 of 1,000 gives 0.95. The minimum of 1
  // avoids dividing by zero.
  state.counters["delivered"] =
      benchmark::Counter(static_cast<double>(delivered.load()) / static_cast<double>(std::max<std::int64_t>(1, state.iterations())));
}

}  // namespace

// The sizes are whole IP packets, both below the MTU, so none is fragmented.
BENCHMARK(BM_TunRecv)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK(BM_TunSend)->Arg(64)->Arg(1400)->UseRealTime();
