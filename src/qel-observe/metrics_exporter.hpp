#pragma once
// The metrics exporter: a minimal plain-HTTP server that answers a request
// beginning "GET " with the metric set's text and anything else with 405,
// one request per connection, at most 16 connections at a time, 5 s each.
// It reads nothing of the request beyond its head's end.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "qel-core/async/clock.hpp"
#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"
#include "qel-observe/targets.hpp"

namespace qel::observe {

inline constexpr std::string_view kStartedTarget = "qel_client";

struct ExporterLimits {
  std::size_t connections = 16;
  std::chrono::milliseconds per_connection{5000};
  std::chrono::milliseconds accept_pause{100};
  std::size_t read_size = 512;
  std::size_t max_head = 4096;
};

struct ExporterOptions {
  // The text served; by default the process's metric set.
  std::function<std::string()> body;
  core::Clock* clock = &core::system_clock();
  ExporterLimits limits;
};

// "HTTP/1.1 {status}\r\nContent-Type: text/plain; version=0.0.4\r\n
// Content-Length: {length}\r\nConnection: close\r\n\r\n".
std::string response_head(std::string_view status, std::size_t body_length);

// Binds, starts the accept loop on ex (it serves while ex's context
// runs) and returns the bound address. A bind failure is returned with the
// context "starting metrics exporter".
Result<SocketAddr> start_metrics_exporter(const boost::asio::any_io_executor& ex, const SocketAddr& listen,
                                          ExporterOptions options = {});

}  // namespace qel::observe
