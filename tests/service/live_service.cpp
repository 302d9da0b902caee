/*
 * Runs the service inside the test process on a Unix socket and talks to it over plain sockets.
 * LiveService starts serve_pipe on two threads and returns once it listens or has ended; stop()
 * cancels it and moves the manual clock until the result is in, then joins the threads. RawClient
 * sends raw bytes and reads framed messages under a ten-second bound, so a silent service fails a
 * test and does not hang it. greet_as sends the same greeting from a forked child under another
 * uid and reads the outcome from its exit status.
 */
#include "qel-platform/coro_warnings.hpp"

#include "live_service.hpp"

#include <grp.h>
#include <sys/wait.h>

#include <chrono>

#include <boost/asio/strand.hpp>

#include "qel-observe/log.hpp"

namespace qel::test {

namespace asio = boost::asio;
using namespace qel::client;

namespace {
// The global dispatcher is handed over as a unique_ptr, so this thin object is given away while
// the capture itself stays a static that tests can read.
class Forward final : public observe::Dispatcher {
 public:
  bool enabled(observe::Level l, std::string_view t) const override { return service_log().enabled(l, t); }
  void event(const observe::Event& e) override { service_log().event(e); }
};
constexpr auto kBound = std::chrono::seconds(10);
}  // namespace

observe::CaptureDispatcher& service_log() {
  static observe::CaptureDispatcher capture(observe::Filter(observe::Level::Debug));
  // A static, so the dispatcher is installed on the first call only, however many services a test
  // program starts.
  static bool installed = observe::set_global_dispatcher(std::make_unique<Forward>());
  (void)installed;
  return capture;
}

bool eventually(const std::function<bool()>& pred) {
  auto limit = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

LiveService::LiveService(const std::string& name, service::ListenerOptions options, bool managed,
                         const std::function<void(FakeServiceSystem&)>& prepare)
    : dir(fresh_dir(name)) {
  // Done before the service is spawned, so its first questions to the host already get the answers
  // the test has set.
  if (prepare) prepare(*system);
  service_log();
  path = (dir / "service.sock").native();
  options.on_listening = [this] { listening_ = true; };
  options.pool = io_.get_executor();
  service::ServiceArgs args{path, dir / "state", managed};
  asio::co_spawn(asio::make_strand(io_), service::serve_pipe(args, system, stop_, clock, seam.seam(), hub, options),
                 [this](std::exception_ptr, Result<void> r) {
                   // The result is stored before done_ is set: a thread that sees the flag may
                   // then read it.
                   result = std::move(r);
                   done_ = true;
                 });
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  // Waits for either flag, because a service that fails to start never listens and would otherwise
  // cost the full bound.
  eventually([this] { return listening_.load() || done_.load(); });
}

void LiveService::stop() {
  // Makes a second call harmless: the destructor calls stop() again after a test has done so.
  if (threads_.empty()) return;
  stop_.cancel();
  // The stop sequence polls the run table on the manual clock: move the
  // clock to each deadline once something sleeps on it.
  eventually([this] {
    if (done_) return true;
    // A deadline may already have passed. With one at 5 and the clock at 7 the maximum is 7, so
    // the clock is never turned back.
    if (auto next = clock.next_deadline(); next && clock.sleepers() > 0) clock.advance_to(std::max(*next, clock.now()));
    return done_.load();
  });
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

LiveService::~LiveService() {
  // The threads have to be gone before the folder is, as the socket and the state folder lie in
  // it.
  stop();
  std::filesystem::remove_all(dir);
}

bool LiveService::sleepers_above(std::size_t n) {
  return eventually([&] { return clock.sleepers() > n; });
}

RawClient::RawClient(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return; without it SIGPIPE would end the test program.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawClient::hello(std::uint32_t protocol) {
  send_request(records::Request{records::Request::Hello{protocol, "test 1"}});
}

bool RawClient::read_exact(char* out, std::size_t n) {
  std::size_t got = 0;
  // The bound is for the whole read and not for each poll, so a peer that trickles single bytes
  // cannot stretch it. Running out of time throws, while the end of the stream returns false.
  auto limit = std::chrono::steady_clock::now() + kBound;
  while (got < n) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) throw std::runtime_error("read bound");
    auto r = ::recv(fd_, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

ReadOutcome RawClient::read() {
  char h[4];
  try {
    if (!read_exact(h, 4)) return Closed{};
    // The length is big-endian: 00 00 01 02 is 258. The casts to uint8_t keep bytes from 0x80 up
    // from being sign-extended.
    std::size_t len = (std::size_t(std::uint8_t(h[0])) << 24) | (std::size_t(std::uint8_t(h[1])) << 16) |
                      (std::size_t(std::uint8_t(h[2])) << 8) | std::size_t(std::uint8_t(h[3]));
    std::string body(len, '\0');
    if (!read_exact(body.data(), len)) return std::string("ended inside a frame");
    auto m = records::Message::deserialize(body);
    if (!m) return m.error().display();
    return std::move(*m);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

bool RawClient::read_to_end() {
  while (true) {
    auto r = read();
    // Messages before the end are skipped. Only a close at a frame boundary or inside a header
    // gives true; a timeout, a cut body or an unreadable message gives false.
    if (std::holds_alternative<Closed>(r)) return true;
    if (std::holds_alternative<std::string>(r)) return false;
  }
}

Greeting greet_as(uid_t uid, gid_t gid, const std::string& path) {
  // Everything the child needs is made before the fork: it only makes
  // system calls.
  const auto hello = ipc::encode_request_frame(records::Request{records::Request::Hello{1, "test 1"}});
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof(a.sun_path) - 1));
  pid_t pid = ::fork();
  if (pid == 0) {
    // The uid goes last, since dropping root first would take away the right to change the groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) ::_exit(2);
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) ::_exit(4);
    char c;
    // One byte is enough to show that the service answered. The end of the stream or an error
    // without a byte means it turned this uid away.
    auto n = ::recv(fd, &c, 1, 0);
    ::_exit(n > 0 ? 0 : 1);
  }
  if (pid < 0) return Greeting::fault;
  int st = 0;
  // A child ended by a signal has no exit code to read, so it counts as a fault and not as a
  // refusal.
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return Greeting::fault;
  switch (WEXITSTATUS(st)) {
    case 0: return Greeting::served;
    case 1: return Greeting::refused;
    case 2: return Greeting::unreachable;
    default: return Greeting::fault;
  }
}

}  // namespace qel::test
