#pragma once
// Where formatted log lines go, and the dispatcher that filters, formats and
// writes them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel-core/error.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/log_filter.hpp"
#include "qel-observe/log_format.hpp"

namespace qel::observe {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // line ends in "\n". Called from any thread; failures are swallowed.
  virtual void write_line(std::string_view line) = 0;
};

// Writes each line with one write(2) on a file descriptor; lines from
// different threads never interleave. A reader that went away loses the
// line without raising SIGPIPE.
class FdSink final : public LineSink {
 public:
  // owned: close fd when the sink ends.
  FdSink(int fd, bool owned);
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;
  void write_line(std::string_view line) override;

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

std::unique_ptr<LineSink> stderr_sink();

// Appends to a log file ("service.log", "qel.log"), creating it when absent.
Result<std::unique_ptr<LineSink>> open_file_sink(const std::filesystem::path& path);

// Moves path aside to path + ".old" (replacing an older one) when it is
// larger than max_bytes; nothing when it is absent or small enough.
Result<void> move_aside_if_larger(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Keeps lines in memory (tests). Share it with the dispatcher through a
// handle: the dispatcher owns a forwarding sink, the test keeps this one.
class CaptureSink {
 public:
  std::vector<std::string> lines() const;
  void clear();
  // A sink writing into this capture; the capture must outlive it.
  std::unique_ptr<LineSink> sink();

 private:
  friend class CaptureLineSink;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// One output of a dispatcher: how its lines are formatted, where they go.
struct LineOutput {
  LineFormatter formatter;
  std::unique_ptr<LineSink> sink;
};

// A filter in front of one or more outputs, each event formatted once per
// output with one time stamp. The clock is injectable for tests.
class LineDispatcher final : public Dispatcher {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  LineDispatcher(Filter filter, LineFormatter formatter, std::unique_ptr<LineSink> sink, Clock clock = {});
  LineDispatcher(Filter filter, std::vector<LineOutput> outputs, Clock clock = {});

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }
  void event(const Event& e) override;
  const Filter& filter() const { return filter_; }

 private:
  Filter filter_;
  std::vector<LineOutput> outputs_;
  Clock clock_;
};

}  // namespace qel::observe
