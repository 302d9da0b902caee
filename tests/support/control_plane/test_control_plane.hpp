#pragma once
// A control plane for tests: an HTTP/1.1 server (plain, or TLS under its
// own test CA) on a loopback address, or on an address of a namespace the
// test made, whose answers are scripted per method and path, with modes for
// the ways a real one fails: refusing connections, accepting and never
// answering, a body sent slowly, a body cut off. Connections are kept open
// between requests, as a real one keeps them. Every request is logged.
// Unscripted requests get the account, admission and node-list answers (or
// 404 with an error body).

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qel-core/error.hpp"

namespace qel::testcp {

struct Reply {
  enum class Mode : std::uint8_t {
    Answer,     // status, headers and body at once; the connection stays open
    BlackHole,  // read the request, never answer, keep the connection open
    SlowBody,   // the body one byte per slow_step, then close
    CutBody,    // Content-Length of the whole body, then only cut_at bytes and close
  };
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  Mode mode = Mode::Answer;
  std::chrono::milliseconds slow_step{50};
  std::size_t cut_at = 0;

  static Reply json(std::uint16_t status, std::string body);
  Reply&& with_header(std::string name, std::string value) &&;
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  // The first header of that lower-case name.
  std::optional<std::string> header(std::string_view name) const;
};

// What the default answers describe.
struct Account {
  std::string user_id = "u-1";
  std::string device_id = "d-1";
  bool device_online = true;
  std::string plan = "pro";
  bool entitled = true;  // false: the account's plan has ended (no entitlement)
  // The node of the admission and the node list.
  std::string node_id = "n-1";
  std::string node_host = "127.0.0.1";
  std::uint16_t node_port = 443;
  std::string node_pin;  // URL-safe Base64 of 32 bytes
  std::string node_sni = "localhost";
};

std::string me_body(const Account& a);
std::string admission_body(const Account& a);
std::string nodes_body(const Account& a);

class TestControlPlane {
 public:
  struct Options {
    bool tls = false;
    std::string host = "127.0.0.1";  // loopback, or inside a namespace of the test
    std::uint16_t port = 0;          // 0: any free port
    // Names and addresses the TLS certificate is issued for.
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1", "::1"};
  };

  static Result<std::unique_ptr<TestControlPlane>> start(Options options);
  static Result<std::unique_ptr<TestControlPlane>> start() { return start(Options{}); }
  ~TestControlPlane();
  TestControlPlane(const TestControlPlane&) = delete;
  TestControlPlane& operator=(const TestControlPlane&) = delete;

  // "http://127.0.0.1:port", or "https://<first name>:port" with TLS
  // ("https://<host>:port" when the certificate names no host name).
  std::string address() const;
  std::uint16_t port() const { return port_; }
  // The CA file that makes the server's certificate trusted (TLS only).
  const std::string& ca_file() const { return ca_file_; }

  // Answers for "METHOD /path" (the path without query), used in order;
  // the last one stays for later requests.
  void script(std::string method, std::string path, std::vector<Reply> replies);
  void script(std::string method, std::string path, Reply reply) { script(method, path, std::vector{std::move(reply)}); }
  // Every request, scripted or not, gets this one (a fault for all paths).
  void script_all(std::optional<Reply> reply);
  void set_account(Account account);
  // Called with each request before it is answered, on the serving thread.
  void on_request(std::function<void(const LoggedRequest&)> hook);

  // Stop accepting: new connections are refused by the system.
  void refuse();

  std::vector<LoggedRequest> requests() const;
  // Connections accepted so far, and those still open.
  std::size_t connections() const;
  std::size_t open_connections() const;
  // Waits until exactly n connections are open; false after the limit.
  bool wait_open_connections(std::size_t n, std::chrono::milliseconds limit) const;

  // A loopback port that nothing listens on (connections to it are refused).
  static std::uint16_t unused_port();

 private:
  TestControlPlane() = default;
  void accept_loop();
  void serve(int fd);
  Reply answer_for(const LoggedRequest& request);

  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string ca_file_;
  std::string temp_dir_;
  struct Tls;
  std::unique_ptr<Tls> tls_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::function<void(const LoggedRequest&)> hook_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::optional<Reply> all_;
  Account account_;
  std::vector<LoggedRequest> log_;
  std::size_t connections_ = 0;
  std::vector<int> open_fds_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qel::testcp
