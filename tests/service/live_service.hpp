#pragma once
// The listener on a temporary socket, on its own threads, with a manual
// clock and the recording host; and a raw client that writes bytes and
// reads frames with a bound.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fake_system.hpp"
#include "qel-ipc/frame.hpp"
#include "qel-client/service/listener.hpp"
#include "qel-observe/log_capture.hpp"
#include "service_fixture.hpp"

namespace qel::test {

// Every service thread logs here (installed once per test binary).
observe::CaptureDispatcher& service_log();
// Waits (bounded, real time) until pred holds.
bool eventually(const std::function<bool()>& pred);

class LiveService {
 public:
  explicit LiveService(const std::string& name, client::service::ListenerOptions options = {}, bool managed = false,
                       const std::function<void(FakeServiceSystem&)>& prepare = {});
  ~LiveService();
  void stop();

  std::string path;
  std::filesystem::path dir;
  core::ManualClock clock;
  client::service::LogHub hub;
  FakeSeam seam;
  std::shared_ptr<FakeServiceSystem> system = std::make_shared<FakeServiceSystem>();
  std::optional<Result<void>> result;
  // Sleepers on the clock now; waits until there are more than n.
  bool sleepers_above(std::size_t n);

 private:
  boost::asio::io_context io_;
  core::CancelToken stop_;
  std::vector<std::thread> threads_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> done_{false};
};

struct Closed {};
using ReadOutcome = std::variant<records::Message, Closed, std::string>;  // a message, end of stream, a fault

class RawClient {
 public:
  explicit RawClient(const std::string& path);
  ~RawClient();
  RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  void send_request(const records::Request& r) { send(ipc::encode_request_frame(r)); }
  void hello(std::uint32_t protocol = 1);
  // One frame, end of stream or a fault, within the bound.
  ReadOutcome read();
  // Reads until a message of type T (skipping broadcasts), end, or fault.
  template <class T>
  std::optional<T> read_until() {
    for (int i = 0; i < 200; ++i) {
      auto r = read();
      auto* m = std::get_if<records::Message>(&r);
      if (!m) return std::nullopt;
      if (auto* t = std::get_if<T>(&m->body)) return *t;
    }
    return std::nullopt;
  }
  // Reads and drops everything until the stream ends (true) or a fault.
  bool read_to_end();
  void close();
  int fd() const { return fd_; }

 private:
  bool read_exact(char* out, std::size_t n);
  int fd_ = -1;
};

std::string frame_of(std::string_view body);

// A program of another user greets at path: served (the hello was
// answered), refused (closed before any answer), or could not connect.
enum class Greeting { served, refused, unreachable, fault };
// Forks a child that runs as uid (and its group, without supplementary
// groups); needs root.
Greeting greet_as(uid_t uid, gid_t gid, const std::string& path);

}  // namespace qel::test
