#pragma once
// Running the host's system tools. A runner starts one tool and reports how
// it ended; run_command turns that into the tool's output or an error text.
// Runners are behind an interface so tests can script the host's answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/error.hpp"

namespace qel::platform {

inline constexpr std::string_view kNetTarget = "qel_platform::net";

struct CommandRequest {
  std::string tool;  // the tool name as the caller gave it
  std::vector<std::string> args;
  std::optional<std::string> input;  // written to standard input, then closed; none: empty input
};

struct CommandOutput {
  int exit_code = 0;  // as the tool exited; -1 when a signal ended it
  std::string out;    // raw bytes
  std::string err;
  std::optional<int> signal = std::nullopt;  // the signal that ended the tool
  // The tool printed more than the runner keeps; the rest was dropped.
  bool out_cut = false;
  bool err_cut = false;

  bool succeeded() const { return !signal && exit_code == 0; }
};

// Root of a run_command error when the tool ran and did not succeed: it
// exited non-zero, was ended by a signal or printed more than was kept.
struct CommandFailed {
  std::string tool;
  int exit_code = 0;
  std::string out;  // decoded and trimmed
  std::string err;
  std::optional<int> signal = std::nullopt;
  bool out_cut = false;
};

// "killed by signal 15 (SIGTERM)"
std::string signal_text(int signal);

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Fails only when the tool could not be started, fed, waited for, or ran
  // past its time limit; a non-zero exit is an outcome.
  virtual boost::asio::awaitable<Result<CommandOutput>> execute(CommandRequest request) = 0;
};

std::string join_args(const std::vector<std::string>& args);

// The tool's standard output, or "{tool} {args} failed: {out} {err}" for a
// non-zero exit; "{tool} {args} failed: killed by signal {n} ({name}): ..."
// for a tool a signal ended; "... failed: output cut at the size limit"
// when its standard output was not kept whole.
boost::asio::awaitable<Result<std::string>> run_command(CommandRunner& runner, std::string tool,
                                                        std::vector<std::string> args);

// Windows PowerShell with the script as its command; the output is dropped.
boost::asio::awaitable<Result<void>> run_powershell(CommandRunner& runner, std::string script);
boost::asio::awaitable<Result<std::string>> run_powershell_output(CommandRunner& runner, std::string script);
inline constexpr std::string_view kPowerShellTool = "WindowsPowerShell\\v1.0\\powershell.exe";

// For callers that are themselves on a blocking worker thread: runs
// run_command on a private event loop and waits for it.
Result<std::string> run_command_blocking(CommandRunner& runner, std::string tool, std::vector<std::string> args);

}  // namespace qel::platform
