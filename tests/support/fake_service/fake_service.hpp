#pragma once
// A stand-in for the service on a Unix socket, for the desktop link's
// tests: each accepted connection runs the test's script on its own thread
// with blocking reads, so a script reads like the conversation it plays
// (greet, answer in order, push, or misbehave). Every request read is
// logged in arrival order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qel-records/message.hpp"
#include "qel-records/request.hpp"

namespace qel::test {

class FakeService;

class FakeConnection {
 public:
  FakeConnection(int fd, FakeService& service) : fd_(fd), service_(&service) {}

  // The next request; none when the window closed or sent what is not one.
  std::optional<records::Request> read_request();
  void send(const records::Message& m);
  // Any bytes, for frames the real service never writes.
  void send_raw(std::string_view bytes);
  // Ends the connection from this side.
  void close();
  // Blocks until the window closes its side.
  void wait_closed();

  // Reads the hello and answers it with this version and protocol.
  bool greet(std::string version = "0.1.84", std::uint32_t protocol = 1, records::Status status = {});
  // Reads requests and answers each with answer(request) until the window
  // closes; an empty answer sends nothing.
  void serve(const std::function<std::optional<records::Message>(const records::Request&)>& answer);

 private:
  bool read_exactly(char* into, std::size_t n);
  int fd_;
  FakeService* service_;
};

// A frame as the service writes it: big-endian length, then the body.
std::string frame_of(std::string_view body);

class FakeService {
 public:
  using Script = std::function<void(FakeConnection&)>;

  // Listens on path (removed first) at once.
  FakeService(std::string path, Script script);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  const std::string& path() const { return path_; }
  std::vector<records::Request> requests() const;
  std::size_t connections() const { return accepted_.load(); }

  // A fresh socket path in a folder of its own under the temporary folder.
  static std::string temp_path();

 private:
  friend class FakeConnection;
  void log_request(const records::Request& r);
  void accept_loop();

  std::string path_;
  Script script_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  mutable std::mutex mu_;
  std::vector<records::Request> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qel::test
