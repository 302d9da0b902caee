// A whole tunnel through real TUN devices: two namespaces joined by a veth
// pair, qel-test-node in one forwarding between the tunnel and its own TUN
// device, `qel-client run` in the other with the tunnel's addresses and
// routes on its TUN device. Ping (IPv4 and IPv6) and a TCP transfer (data checked) cross the
// tunnel over each transport, with padding and FEC on and off; a path
// dropped by the node mid-transfer reconnects and the transfer completes.
// Runs as root; skips without CAP_NET_ADMIN or /dev/net/tun.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "netns.hpp"
#include "program_runner.hpp"
#include "qel-core/identity.hpp"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A program started with its stdout and stderr read into lines.
class Child {
 public:
  // `name` labels its lines in failure messages.
  static std::unique_ptr<Child> spawn(std::string name, std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      // The test runner may block signals; the programs wait for them.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    return std::unique_ptr<Child>(new Child(pid, fds[0], std::move(name)));
  }

  ~Child() {
    stop(3s);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) {
    if (!exited()) ::kill(pid_, sig);
  }

  // The first line from `from` on that holds `text`, or nothing after the
  // time limit. `from` moves past the match.
  std::optional<std::string> wait_for(const std::string& text, std::chrono::milliseconds limit, std::size_t* from = nullptr) {
    std::size_t start = from ? *from : 0;
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = start; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) {
          found = lines_[i];
          if (from) *from = i + 1;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }
  std::size_t line_count() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  std::string output() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += name_ + ": " + l + "\n";
    if (!stacks_.empty()) out += name_ + " did not end; its threads:\n" + stacks_;
    return out;
  }

  // SIGTERM, then SIGKILL after the limit; the exit status (-1 when killed).
  int stop(std::chrono::milliseconds limit) {
    if (status_) return *status_;
    ::kill(pid_, SIGTERM);
    return wait_exit(limit);
  }
  int wait_exit(std::chrono::milliseconds limit) {
    if (status_) return *status_;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return *status_;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    // A program that does not end is a fault: its threads' stacks say where.
    stacks_ = stacks_of(pid_);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = -1;
    return -1;
  }

 private:
  Child(pid_t pid, int fd, std::string name) : pid_(pid), fd_(fd), name_(std::move(name)) {
    reader_ = std::thread([this] { read_lines(); });
  }
  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_.has_value();
  }
  void read_lines() {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_;
  int fd_;
  std::string name_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::optional<int> status_;
  std::string stacks_;
};

// Deterministic bytes, so both ends know what must arrive.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 0x9e3779b9u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Closes the descriptor on every way out of the test.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

void set_timeouts(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Echoes one TCP connection back until the peer's end of stream.
class EchoServer {
 public:
  explicit EchoServer(int listener) : listener_(listener) {
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

 private:
  void run() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return;
    const int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    set_timeouts(c, 20s);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (!send_all(c, buf.data(), static_cast<std::size_t>(n))) break;
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
  int listener_;
  std::thread thread_;
};

struct Case {
  std::string name;
  std::string transport;  // quic, tls-h2, tls-h1
  bool padding = false;
  bool fec = false;   // the node drops a share of QUIC packets, which turns FEC on
  bool drop = false;  // the node drops the connection mid-transfer
  bool offloads = true;  // TUN segmentation offloads on the node's end
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr const char* kNodeOuter = "192.0.2.1";
constexpr const char* kClientOuter = "192.0.2.2";
constexpr const char* kNodeInner = "198.51.100.1";
constexpr const char* kNodeInner6 = "2001:db8:100::1";
constexpr std::uint16_t kNodePort = 4433;
constexpr std::uint16_t kEchoPort = 5001;

class Tunnel : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    QEL_REQUIRE_TUN();
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    auto a = NetNs::create();
    auto b = NetNs::create();
    ASSERT_TRUE(a && b);
    node_ns_ = std::move(*a);
    client_ns_ = std::move(*b);
    ASSERT_TRUE(node_ns_->add_veth("qeln0", "qelc0", client_ns_.get()));
    ASSERT_TRUE(node_ns_->ip({"addr", "add", fmt::format("{}/24", kNodeOuter), "dev", "qeln0"}));
    ASSERT_TRUE(client_ns_->ip({"addr", "add", fmt::format("{}/24", kClientOuter), "dev", "qelc0"}));
  }

  void TearDown() override {
    if (session_) {
      EXPECT_EQ(session_->stop(5s), 0) << session_->output();
    }
    if (node_) {
      EXPECT_EQ(node_->stop(5s), 0) << node_->output();
    }
    session_.reset();
    node_.reset();
    std::filesystem::remove_all(folder_);
  }

  std::vector<std::string> in(const NetNs& ns, std::vector<std::string> argv) {
    auto out = ns.exec_prefix();
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // Starts the node; its pin, or empty on failure.
  std::string start_node(const Case& c) {
    std::vector<std::string> argv{QEL_TEST_NODE_PROGRAM, "--address", kNodeOuter, "--port", std::to_string(kNodePort),
                                  "--tun", "qeltn", "--tun-address", fmt::format("{}/24", kNodeInner),
                                  "--tun-address", fmt::format("{}/64", kNodeInner6)};
    if (c.transport == "quic") argv.insert(argv.end(), {"--quic-port", std::to_string(kNodePort)});
    if (c.transport == "tls-h1") argv.insert(argv.end(), {"--alpn", "http/1.1"});
    if (c.transport == "tls-h2") argv.insert(argv.end(), {"--alpn", "h2"});
    if (c.fec) argv.insert(argv.end(), {"--report-loss", "30"});
    if (!c.offloads) argv.push_back("--no-tun-offloads");
    node_ = Child::spawn("node", in(*node_ns_, argv));
    if (!node_) return {};
    auto pin = node_->wait_for("pin ", 10s);
    return pin ? pin->substr(4) : std::string{};
  }

  // The client's configuration file: the tunnel's addresses, the node's
  // routes, one transport and the padding as the case asks.
  std::string write_config(const Case& c, const std::string& pin) {
    auto identity = core::Identity::generate();
    if (!identity) return {};
    const auto path = folder_ / "client.toml";
    std::ofstream(path) << fmt::format(
        "[interface]\nname = \"qeltc\"\naddress = [\"198.51.100.2/32\", \"2001:db8:100::2/128\"]\n"
        "private_key = \"{}\"\n"
        "[peer]\nserver_name = \"qel-test-node\"\nendpoint = \"{}:{}\"\nserver_public_key = \"{}\"\n"
        "allowed_ips = [\"198.51.100.0/24\", \"2001:db8:100::/64\"]\n"
        "[transport]\nprofile = \"{}\"\n[transport.padding]\nenabled = {}\n",
        identity->to_base64(), kNodeOuter, kNodePort, pin, c.transport == "quic" ? "fast" : "compat",
        c.padding ? "true" : "false");
    return path.string();
  }

  bool start_session(const Case& c, const std::string& pin) {
    const std::string config = write_config(c, pin);
    if (config.empty()) return false;
    // The service's state (saved name servers, the kill switch's record)
    // stays in the test's folder.
    std::vector<std::string> argv{"/usr/bin/env", "NO_COLOR=1", "STATE_DIRECTORY=" + folder_.string(),
                                  QEL_CLIENT_PROGRAM, "run", "-c", config};
    session_ = Child::spawn("client", in(*client_ns_, argv));
    return session_ && session_->wait_for("path established", 15s, &session_lines_).has_value();
  }

  // A socket made inside the namespace (it stays there whatever thread uses it).
  int socket_in(const NetNs& ns) {
    return ns.run_inside([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  }

  std::unique_ptr<NetNs> node_ns_, client_ns_;
  std::unique_ptr<Child> node_, session_;
  std::size_t session_lines_ = 0;
  const std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / fmt::format("qel-e2e-{}", ::getpid());
};

TEST_P(Tunnel, PingAndTransferCrossTheTunnel) {
  const Case& c = GetParam();
  const std::string pin = start_node(c);
  ASSERT_FALSE(pin.empty()) << (node_ ? node_->output() : "node did not start");
  ASSERT_TRUE(start_session(c, pin)) << session_->output() << node_->output();
  const std::string connected = c.transport == "quic" ? "transport=quic" : "transport=tls_tcp";
  ASSERT_TRUE(session_->wait_for(connected, 1s)) << session_->output();
  const std::string carrier = c.transport == "quic" ? "established: quic"
                              : c.transport == "tls-h2" ? "established: tls h2"
                                                        : "established: tls http/1.1";
  ASSERT_TRUE(node_->wait_for(carrier, 2s)) << node_->output();

  // Both families. The client logs the path before its route batch is in,
  // so each family waits (bounded) for its route first.
  for (const char* to : {kNodeInner, kNodeInner6}) {
    const auto route_limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!client_ns_->exec("ip", {"route", "get", to}) && std::chrono::steady_clock::now() < route_limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto ping = client_ns_->exec("ping", {"-c", "3", "-i", "0.2", "-W", "2", "-w", "8", to});
    ASSERT_TRUE(ping) << to << ": " << ping.error().display() << session_->output() << node_->output();
  }

  if (c.fec) {
    // Steady traffic for a few health ticks: the client's QUIC counters see
    // the node's drops and its loss adaptation picks an FEC group size, and
    // the node rebuilds dropped packets from the parity. The choice is made
    // afresh each tick and also needs the round-trip time near its lowest,
    // which a tick's jitter can deny even on a quiet machine: each burst
    // spans at least two whole ticks, and bursts go on for a bounded time
    // rather than a fixed count.
    bool rebuilt = false;
    const auto fec_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!rebuilt && std::chrono::steady_clock::now() < fec_limit) {
      (void)client_ns_->exec("ping", {"-q", "-c", "300", "-i", "0.01", "-W", "1", kNodeInner});
      rebuilt = node_->wait_for("fec: rebuilt lost packets from parity", 1200ms).has_value();
    }
    EXPECT_TRUE(rebuilt) << node_->output();
  }

  // TCP both ways through the tunnel: the node's namespace echoes what the
  // client's sends.
  const int listener = socket_in(*node_ns_);
  ASSERT_GE(listener, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kEchoPort);
  ::inet_pton(AF_INET, kNodeInner, &at.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);
  EchoServer echo(listener);

  const Fd client(socket_in(*client_ns_));
  const int s = client.fd;
  ASSERT_GE(s, 0);
  set_timeouts(s, 20s);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);

  const auto data = pattern(c.fec ? (1u << 20) : (3u << 20));
  const std::size_t half = data.size() / 2;
  std::vector<std::uint8_t> got;
  got.reserve(data.size());
  auto receive_until = [&](std::size_t total) {
    std::vector<std::uint8_t> buf(65536);
    while (got.size() < total) {
      const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    return true;
  };

  bool first_sent = false;
  std::thread writer([&] { first_sent = send_all(s, data.data(), half); });
  const bool first_back = receive_until(half);
  writer.join();
  ASSERT_TRUE(first_sent && first_back) << "echoed " << got.size() << " bytes\n" << session_->output() << node_->output();

  if (c.drop) {
    node_->signal(SIGUSR1);
    ASSERT_TRUE(session_->wait_for("path lost, reconnecting", 10s, &session_lines_)) << session_->output();
    ASSERT_TRUE(session_->wait_for("path established", 15s, &session_lines_)) << session_->output() << node_->output();
  }

  bool rest_sent = false;
  writer = std::thread([&] {
    rest_sent = send_all(s, data.data() + half, data.size() - half);
    ::shutdown(s, SHUT_WR);
  });
  const bool rest_back = receive_until(data.size());
  writer.join();
  ASSERT_TRUE(rest_sent && rest_back) << "echoed " << got.size() << " bytes\n" << session_->output() << node_->output();
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin(), data.end())) << "the echoed bytes differ";

  // What the client's uplink sent, as the node counted it when it stopped:
  // padded frames exactly with padding on, and with the node's drops FEC
  // frames that rebuilt some of the dropped packets. (Without the drops the
  // client may still meet real loss on a busy machine and use FEC.)
  EXPECT_EQ(session_->stop(5s), 0) << session_->output();
  EXPECT_EQ(node_->stop(5s), 0) << node_->output();
  auto counts = node_->wait_for("forwarded frames:", 1s);
  ASSERT_TRUE(counts) << node_->output();
  unsigned plain = 0, padded = 0, fec = 0, parity = 0, rebuilt = 0, invalid = 0;
  ASSERT_EQ(std::sscanf(counts->c_str(), "forwarded frames: plain %u padded %u fec %u parity %u rebuilt %u invalid %u",
                        &plain, &padded, &fec, &parity, &rebuilt, &invalid),
            6)
      << *counts;
  EXPECT_GT(plain, 0u) << *counts;
  EXPECT_EQ(padded > 0, c.padding) << *counts;
  if (c.fec) {
    EXPECT_GT(fec, 0u) << *counts;
    EXPECT_GT(parity, 0u) << *counts;
    EXPECT_GT(rebuilt, 0u) << *counts;
  }
  EXPECT_EQ(invalid, 0u) << *counts;
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Tunnel,
    ::testing::Values(Case{"quic", "quic", false, false, false}, Case{"quic_padding_drop", "quic", true, false, true},
                      Case{"quic_fec", "quic", true, true, false}, Case{"tls_h2", "tls-h2", false, false, false},
                      Case{"tls_h2_padding_drop", "tls-h2", true, false, true},
                      Case{"tls_h1", "tls-h1", false, false, false},
                      Case{"tls_h1_padding_drop", "tls-h1", true, false, true},
                      Case{"quic_no_offloads", "quic", false, false, false, false},
                      Case{"tls_h2_no_offloads", "tls-h2", false, false, false, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Usage errors of the test node exit 2 with a message, before touching the host.
TEST(EndToEndPrograms, BadFlagsExitTwo) {
  const std::vector<std::vector<std::string>> cases{
      {QEL_TEST_NODE_PROGRAM, "--tun-address", "198.51.100.1/24"},
      {QEL_TEST_NODE_PROGRAM, "--tun", "x", "--tun-address", "not-a-network"},
      {QEL_TEST_NODE_PROGRAM, "--report-loss", "1001"},
  };
  for (const auto& argv : cases) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    SCOPED_TRACE(line);
    auto child = Child::spawn("program", argv);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(10s), 2) << child->output();
    EXPECT_TRUE(child->wait_for("", 2s)) << "no message";
  }
}

}  // namespace
}  // namespace qel::test
