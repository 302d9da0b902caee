#pragma once
// The real command runner: starts system tools as child processes with an
// argument vector (never a shell), captures their output and bounds their
// run time. Each tool heads a process group of its own, and the time limit
// kills the whole group. A tool is done when it exits, even if a background
// child of it still holds its output pipes.

#include <chrono>
#include <string>
#include <vector>

#include "qel-platform/command_runner.hpp"

namespace qel::platform {

struct ProcessRunnerOptions {
  // A child still running after this is killed, with its process group, and
  // reported as timed out.
  std::chrono::milliseconds time_limit{std::chrono::seconds(30)};
  // Prepended to every command line, e.g. {"ip", "netns", "exec", "<ns>"} to
  // run the tools inside a network namespace. The first word is resolved
  // like a tool.
  std::vector<std::string> wrapper;
  // Output kept per stream; a child printing more is drained, not stored,
  // and the result says the stream was cut.
  std::size_t output_limit = 8 * 1024 * 1024;
};

class ProcessRunner final : public CommandRunner {
 public:
  ProcessRunner() = default;
  explicit ProcessRunner(ProcessRunnerOptions options) : options_(std::move(options)) {}

  boost::asio::awaitable<Result<CommandOutput>> execute(CommandRequest request) override;

  const ProcessRunnerOptions& options() const { return options_; }

 private:
  ProcessRunnerOptions options_;
};

}  // namespace qel::platform
