// The metrics exporter over loopback: answers byte for byte, the head's
// size limit, the per-connection time limit (on a manual clock) and the
// connection limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel-observe/log_capture.hpp"
#include "qel-observe/metric_registry.hpp"
#include "qel-observe/metrics_exporter.hpp"

namespace qel::observe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kBody = "# HELP qel_test_total A test.\n# TYPE qel_test_total counter\nqel_test_total 7\n";

// A blocking loopback client.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without this option the kernel may hold back small writes and join them, and the test that
    // sends single bytes would no longer deliver them separately.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Success only means that the kernel completed the handshake. The server may not have accepted
    // the connection yet.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error and not a SIGPIPE. A failed
  // ASSERT leaves this function only, not the test that called it.
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Ends only the sending half: the server sees end of file, while the client can still read an
  // answer.
  void close_sending() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes (or a reset), waiting at most `limit`;
  // none when the server neither answered nor closed by then.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit = 5000ms) {
    std::string out;
    // Fixed once before the loop, so a server that trickles bytes can't stretch the total wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result a reset; both return what came so far. An
      // empty string therefore means closed without an answer, which differs from no value.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True when nothing arrives (and the connection stays open) for `wait`.
  bool quiet_for(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // Zero means the wait ran out. Data or a close would both make the socket readable and give 1.
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Runs an exporter on a loopback port with two I/O threads, time that moves only when a test
// advances it, and captured log events. A test calls start() first, then opens clients on port().
class MetricsExporterTest : public ::testing::Test {
 protected:
  void start(std::function<std::string()> body = [] { return std::string(kBody); }) {
    ExporterOptions options;
    options.body = std::move(body);
    options.clock = &clock_;
    // Port 0 lets the kernel pick a free one, and the result holds the real number. The address is
    // bound before the threads start, so clients can connect at once.
    started_ = start_metrics_exporter(io_.get_executor(), *SocketAddr::parse("127.0.0.1:0"), std::move(options));
    ASSERT_TRUE(started_) << started_.error().display();
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] {
        // Each I/O thread needs its own scope, or events logged while it handles a connection
        // would miss the capture.
        ScopedDispatcher scope(capture_);
        io_.run();
      });
  }
  void TearDown() override {
    // The guard keeps run() from returning while idle, and stop() ends it even with an accept
    // still waiting. The threads must be joined before the members they use are destroyed.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return started_->port; }
  // Waits (for real, briefly) until the server side has done something.
  bool eventually(const std::function<bool()>& done) {
    // At most 500 waits of 10 ms, about five seconds, then one last look. The server works on
    // other threads, so its effects can't be checked right after a client call.
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  std::optional<std::string> failure_logged() {
    for (const auto& e : capture_.events())
      if (e.message == "metrics request failed") return e.field("error");
    return std::nullopt;
  }

  // Declared before io_ and so destroyed after it, which keeps the clock alive while work still
  // pending there is torn down.
  core::ManualClock clock_;
  asio::io_context io_;
  // Optional so that TearDown can release it before the context is destroyed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  CaptureDispatcher capture_;
  // Holds a failure until start() replaces it, so port() may be used only after a start that
  // succeeded.
  Result<SocketAddr> started_ = fail("not started");
};

// The length counts the body's bytes: kBody has 30 + 30 + 17, so its answer says 77.
std::string ok_answer(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}
constexpr std::string_view kRefused =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

TEST_F(MetricsExporterTest, AnswersByteForByteAndCloses) {
  start();
  // The path, the HTTP version and bytes after the blank line don't change the answer. The method
  // does: it must be upper case and followed by a space, so "get /" and a bare "GET" are refused.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"GET / HTTP/1.1\r\n\r\n", ok_answer(kBody)},
      {"GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n", ok_answer(kBody)},
      {"GET / HTTP/1.1\r\n\r\ntrailing bytes play no part", ok_answer(kBody)},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", std::string(kRefused)},
      {"HEAD / HTTP/1.1\r\n\r\n", std::string(kRefused)},
      {"get / HTTP/1.1\r\n\r\n", std::string(kRefused)},
      {"GET\r\n\r\n", std::string(kRefused)},
  };
  for (const auto& [request, answer] : table) {
    SCOPED_TRACE(request);
    Client c(port());
    ASSERT_TRUE(c.connected());
    c.send(request);
    // Also checks the close, since read_to_end gives no value while the connection stays open.
    EXPECT_EQ(c.read_to_end(), answer);
  }
}

TEST_F(MetricsExporterTest, AssemblesAHeadSentOneByteAtATime) {
  start();
  Client c(port());
  // The blank line that ends the head is complete only with the last byte, so the server has to
  // keep what it has read so far between reads.
  for (char ch : std::string_view("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")) c.send(std::string_view(&ch, 1));
  EXPECT_EQ(c.read_to_end(), ok_answer(kBody));
}

TEST_F(MetricsExporterTest, AHeadWithoutItsEndWithinTheLimitIsNotAnswered) {
  start();
  Client c(port());
  // 5005 bytes without a blank line, enough to pass the size limit before the head could end.
  c.send("GET /" + std::string(5000, 'a'));
  auto got = c.read_to_end();
  ASSERT_TRUE(got.has_value());
  // The server may close with bytes still unread, which can reach the client as a reset;
  // read_to_end reports that as an empty string too.
  EXPECT_EQ(*got, "");
  // The client can see the close before the server thread has logged it, so the event has to be
  // waited for.
  EXPECT_TRUE(eventually([&] { return failure_logged().has_value(); }));
  EXPECT_EQ(failure_logged(), "request too large");
}

TEST_F(MetricsExporterTest, APeerClosingBeforeTheHeadsEndGetsNoAnswer) {
  start();
  Client c(port());
  c.send("GET ");
  c.close_sending();
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_TRUE(eventually([&] { return failure_logged().has_value(); }));
  EXPECT_EQ(failure_logged(), "unexpected end of file");
}

TEST_F(MetricsExporterTest, ASilentClientIsDroppedAfterFiveSeconds) {
  start();
  Client c(port());
  // The connection's timer must be running before the clock moves. Advancing earlier would let it
  // start from the later time and not expire below.
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  // One millisecond short of the five seconds, so the connection has to survive; the next step
  // reaches the limit exactly.
  clock_.advance(4999ms);
  EXPECT_TRUE(c.quiet_for(50ms));
  clock_.advance(1ms);
  EXPECT_EQ(c.read_to_end(), "");
  EXPECT_TRUE(eventually([&] { return capture_.contains("metrics request timed out"); }));
}

TEST_F(MetricsExporterTest, ASeventeenthClientWaitsForAFreeConnection) {
  start();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<Client>(port()));
  // Each accepted connection has one timer, so 16 sleepers mean that all the silent clients are in
  // and every place is taken.
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 16; }));
  Client late(port());
  ASSERT_TRUE(late.connected());  // in the listen queue
  late.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(late.quiet_for(200ms));
  // Still 16: the late client has no timer, so it hasn't been accepted although its request is
  // already sent.
  EXPECT_EQ(clock_.sleepers(), 16u);
  // Times out all 16 at once and frees their places. The late client's own timer starts after this
  // step, so it is answered and not dropped.
  clock_.advance(5s);
  EXPECT_EQ(late.read_to_end(), ok_answer(kBody));
  for (auto& c : silent) EXPECT_EQ(c->read_to_end(), "");
}

TEST(MetricsExporterStart, APortInUseFailsWithTheContext) {
  asio::io_context io;
  auto first = start_metrics_exporter(io.get_executor(), *SocketAddr::parse("127.0.0.1:0"));
  ASSERT_TRUE(first);
  // The first call returned the address with its real port, so this asks for one that is in use.
  // The context is never run: binding happens inside the call itself.
  auto second = start_metrics_exporter(io.get_executor(), *first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "starting metrics exporter");
  // Two entries: the context text and the cause beneath it.
  EXPECT_EQ(second.error().chain().size(), 2u);
}

TEST(MetricsExporterStart, PortZeroLogsThePortChosen) {
  CaptureDispatcher capture;
  // The start message is logged on the calling thread during the call, so a scope here is enough
  // and the context needn't run.
  ScopedDispatcher scope(capture);
  asio::io_context io;
  auto bound = start_metrics_exporter(io.get_executor(), *SocketAddr::parse("127.0.0.1:0"));
  ASSERT_TRUE(bound);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "metrics exporter started");
  EXPECT_EQ(events[0].target, "qel_client");
  EXPECT_NE(bound->port, 0);
  EXPECT_EQ(events[0].field("listen"), bound->to_string());
}

// The process's metric set as served passes Prometheus's own checker.
TEST_F(MetricsExporterTest, TheServedMetricSetPassesPromtool) {
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed (Debian prometheus)";
  // Serves the process-wide registry, so the metric names and help texts of the real set get
  // checked.
  start([] { return metrics().encode(); });
  Client c(port());
  c.send("GET / HTTP/1.1\r\n\r\n");
  auto answer = c.read_to_end();
  ASSERT_TRUE(answer);
  auto body_at = answer->find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  // The four bytes skipped are the two line ends that separate head and body.
  const std::string body = answer->substr(body_at + 4);
  ASSERT_FALSE(body.empty());
  // The process id keeps test runs that happen at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / fmt::format("qel-metrics-{}.txt", ::getpid());
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(body.data(), 1, body.size(), f);
    // Closing flushes the buffer, without which promtool could read a shortened file.
    std::fclose(f);
  }
  // popen reads only standard output, so standard error is joined to it to catch the tool's
  // messages.
  const std::string command = fmt::format("/usr/bin/promtool check metrics < '{}' 2>&1", path.string());
  std::FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // The output is read to its end first, so the tool can't block on a full pipe. The result is a
  // wait status, not the exit code, hence the macros below.
  int status = ::pclose(p);
  // Removed before the next assertion, so that a failure there leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  // 0: clean. 3: parsed, with naming advice; the only advice allowed is on
  // the units the metric set's fixed names carry (microseconds).
  if (WEXITSTATUS(status) == 3) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      EXPECT_THAT(line, ::testing::HasSubstr("use base unit \"seconds\" instead of \"microseconds\""));
    }
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  }
}

}  // namespace
}  // namespace qel::observe
