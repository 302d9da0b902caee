// Status requests through the service socket with 1 and 16 windows
// connected, and the heap kept per idle window.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <malloc.h>
#include "qel-ipc/frame.hpp"
#include "qel-client/service/listener.hpp"

namespace {

using namespace qel;
using namespace qel::client;

// Runs the service listener inside the benchmark process and talks to it over a Unix socket with
// blocking calls. The system behind the listener does nothing and reports success at once, so the
// figures reflect sockets, framing and session handling. Two threads run the service while the
// benchmark thread plays the windows; each window connects, sends a Hello and reads one reply
// frame before it is used. One benchmark times status round trips, the other compares heap use
// before and after 16 windows connect.
class IdleSystem final : public ServiceSystem {
 public:
  boost::asio::awaitable<Result<void>> start_connect_run(RunTarget, qel::records::Options, bool, bool,
                                                         qel::records::StatusTx, SteerChannels,
                                                         core::CancelToken) override {
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<void>> hold_network(qel::records::StatusTx, core::CancelToken) override {
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<void>> release_network() override { co_return Result<void>{}; }
  KillSwitchReport kill_switch_state() override { return {}; }
  bool restore_kill_switch() override { return false; }
  qel::records::Traffic traffic_snapshot() override { return {}; }
};

// Construction returns once the listener reports that it is up, so a window can connect straight
// away. The callbacks capture this, so the object must stay where it was built.
struct Service {
  Service() {
    dir = std::filesystem::temp_directory_path() / ("qel-svc-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "s.sock").native();
    service::ListenerOptions opts;
    // Matches the largest case in both benchmarks: 15 idle windows plus the active one, or 16 idle
    // ones.
    opts.max_windows_per_user = 16;
    opts.on_listening = [this] { up = true; };
    opts.pool = io.get_executor();
    // Two threads run the context, so the strand keeps steps of this coroutine from overlapping.
    // It is spawned before the threads start, because run() returns at once when there is no work.
    boost::asio::co_spawn(boost::asio::make_strand(io),
                          service::serve_pipe({path, dir / "state", false}, std::make_shared<IdleSystem>(), stop,
                                              core::system_clock(), service::default_target_seam(), hub, opts),
                          [](std::exception_ptr, Result<void>) {});
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    while (!up) std::this_thread::yield();
  }
  ~Service() {
    // The threads must be joined before their vector is destroyed, or std::terminate is called;
    // stop() makes run() return without waiting for remaining work. The directory goes last, when
    // no service thread can still use it.
    stop.cancel();
    io.stop();
    for (auto& t : threads) t.join();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::string path;
  boost::asio::io_context io;
  core::CancelToken stop;
  service::LogHub hub;
  std::atomic<bool> up{false};
  std::vector<std::thread> threads;
};

int connect_window(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, which is 108 bytes on Linux; the zeroed struct
  // supplies the terminator.
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  return fd;
}

// A partial send counts as failure. MSG_NOSIGNAL turns a closed peer into an error return instead
// of a SIGPIPE that would end the process.
bool send_all(int fd, const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

bool read_frame(int fd, std::string& body) {
  char h[4];
  std::size_t got = 0;
  // A stream socket may deliver the header in pieces. Zero means the peer closed, and is treated
  // like an error.
  while (got < 4) {
    auto n = ::recv(fd, h + got, 4 - got, 0);
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  // The length is big-endian: bytes 00 00 01 02 mean 258. Going through uint8_t first stops a char
  // of 0x80 or more from being sign-extended.
  std::size_t len = (std::size_t(std::uint8_t(h[0])) << 24) | (std::size_t(std::uint8_t(h[1])) << 16) |
                    (std::size_t(std::uint8_t(h[2])) << 8) | std::size_t(std::uint8_t(h[3]));
  body.resize(len);
  got = 0;
  while (got < len) {
    auto n = ::recv(fd, body.data() + got, len - got, 0);
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  return true;
}

int greeted_window(const std::string& path) {
  int fd = connect_window(path);
  std::string body;
  send_all(fd, ipc::encode_request_frame(qel::records::Request{qel::records::Request::Hello{1, "bench"}}));
  // Takes the first reply off the socket so that it is not read as the answer to a later request.
  read_frame(fd, body);
  return fd;
}

// Status round trips on one window while `windows - 1` others sit idle.
void BM_StatusRequests(benchmark::State& state) {
  Service svc;
  std::vector<int> idle;
  // Starts at 1 because the active window is opened separately: an argument of 1 gives no idle
  // windows, 16 gives 15.
  for (int i = 1; i < state.range(0); ++i) idle.push_back(greeted_window(svc.path));
  int fd = greeted_window(svc.path);
  const auto req = ipc::encode_request_frame(qel::records::Request{qel::records::Request::Status{}});
  std::string body;
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    send_all(fd, req);
    // Frames of other types are skipped, and their reading time counts towards the sample. The
    // match is on raw text, so it depends on JSON written without spaces around the colon.
    while (read_frame(fd, body) && body.find("\"type\":\"status\"") == std::string::npos) {
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    // With 1,000 samples these are indexes 500 and 990. The p99 index stays below the size for any
    // non-empty list; one sample gives index 0 for both.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  for (int f : idle) ::close(f);
}
BENCHMARK(BM_StatusRequests)->Arg(1)->Arg(16)->UseRealTime();

// Heap bytes (malloc's in-use count, the client side's share is small) the service keeps for each greeted window that sends nothing.
void BM_IdleWindowMemory(benchmark::State& state) {
  Service svc;
  for (auto _ : state) {
    // Signed, so a heap that shrank between the readings gives a negative figure instead of
    // wrapping round.
    auto before = std::int64_t(mallinfo2().uordblks);
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) fds.push_back(greeted_window(svc.path));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the sessions settle
    auto after = std::int64_t(mallinfo2().uordblks);
    // Each pass overwrites the counter, so the last one is reported. Growth of 160,000 bytes would
    // show as 10,000 per window.
    state.counters["bytes_per_window"] = double(after - before) / 16.0;
    for (int f : fds) ::close(f);
    // Gives the service time to drop the closed sessions, which would otherwise inflate the next
    // pass's starting figure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
BENCHMARK(BM_IdleWindowMemory)->Iterations(3)->UseRealTime();

}  // namespace
