#pragma once
// One HTTP(S) exchange with libcurl, driven from Asio through the multi
// interface: curl's sockets are watched by Asio descriptors and its timer
// by an Asio timer, on a strand of the caller's executor. A client is
// immutable once built and may be used from several tasks at once; its
// requests share one pool of connections, closed with the client.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"

namespace qel::control {

enum class HttpMethod : std::uint8_t { Get, Post, Delete, Patch };

// Resolves a host name to addresses, for a process that keeps its own
// resolver (the service's, with remembered addresses).
using HostResolver = std::function<boost::asio::awaitable<Result<std::vector<IpAddr>>>(std::string host)>;

struct HttpSettings {
  std::string user_agent;
  std::vector<std::string> default_headers;  // "name: value"
  std::optional<std::filesystem::path> ca_file;
  std::size_t max_answer_bytes = 0;
  HostResolver resolver;  // empty: the system resolver
};

// Gets each piece of the answer's body as it arrives, with the answer's
// status; false stops the exchange (it then fails at the Body stage).
using BodySink = std::function<bool(std::uint16_t status, std::string_view piece)>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  std::optional<std::string> body;
  // Set: the body goes here, not into the answer, and the client's size
  // limit does not apply (the sink keeps its own).
  BodySink on_body{};
  // The exchange ends as soon as the head of a final answer is in; the body
  // is not read.
  bool head_only = false;
};

struct HttpAnswer {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, values as sent
  std::string body;
  // The first header of that (lower-case) name.
  const std::string* header(std::string_view name) const;
};

// Where the exchange failed: the request could not be formed, no
// connection (resolve, TCP, TLS handshake), sending or waiting for the
// answer, or reading the body.
enum class HttpStage : std::uint8_t { Build, Connect, Send, Body };
struct HttpFailure {
  HttpStage stage;
  std::string detail;  // the HTTP layer's text, never the URL
};

struct ConnectionPool;

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static Result<std::shared_ptr<HttpClient>> build(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs until the whole answer is read or it fails; cancel it to stop.
  boost::asio::awaitable<std::expected<HttpAnswer, HttpFailure>> send(HttpRequest request);

  const HttpSettings& settings() const { return settings_; }
  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }

 private:
  HttpClient(HttpSettings settings, std::shared_ptr<ConnectionPool> pool);
  HttpSettings settings_;
  std::shared_ptr<ConnectionPool> pool_;
};

// Host and port of a URL as curl reads it; none when curl refuses the URL.
struct UrlParts {
  std::string scheme;
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  bool has_user_info = false;
};
std::optional<UrlParts> parse_url(const std::string& url);

}  // namespace qel::control
