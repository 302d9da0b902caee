#pragma once
// What the tunnel benchmarks share: the process CPU clock, running one
// coroutine to its end on a loop, and the traffic counters.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qel::bench {

// User and system CPU seconds of the whole process (client and node).
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

// packets/s, Mbit/s of payload one way and CPU seconds per GB of payload.
inline void report_traffic(benchmark::State& state, std::uint64_t packets, std::size_t bytes_each, double cpu) {
  const double bytes = static_cast<double>(packets) * static_cast<double>(bytes_each);
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.counters["Mbit/s"] = benchmark::Counter(bytes * 8 / 1e6, benchmark::Counter::kIsRate);
  state.counters["cpu_s/GB"] = bytes > 0 ? cpu / (bytes / 1e9) : 0;
}

}  // namespace qel::bench
