/*
 * Runs external tools through a CommandRunner and turns what they report into either output text
 * or a described failure. The PowerShell variants build an argument list and go through the same
 * path, so logging and failure handling are shared. A blocking variant drives the coroutine on an
 * event loop of its own for callers that are not coroutines. The runner is passed by reference
 * throughout and has to outlive the call.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-platform/command_runner.hpp"

#include <string.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel-core/text.hpp"
#include "qel-observe/log.hpp"

namespace qel::platform {

// Joins without quoting, so the result suits messages and not execution: an argument "a b" looks
// the same as the two arguments "a" and "b".
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string signal_text(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  // The C library returns null for a number it has no name for. Signal 9 gives "killed by signal 9
  // (SIGKILL)".
  if (!abbrev) return fmt::format("killed by signal {}", signal);
  return fmt::format("killed by signal {} (SIG{})", signal, abbrev);
}

namespace {
void log_running(const std::string& command, const std::string& program) {
  if (!observe::log_enabled(observe::Level::Debug, kNetTarget)) return;
  observe::Field fields[] = {{"command", command}, {"program", program}};
  observe::emit(observe::Level::Debug, kNetTarget, "running", fields);
}
}  // namespace

boost::asio::awaitable<Result<std::string>> run_command(CommandRunner& runner, std::string tool,
                                                        std::vector<std::string> args) {
  // Built before args is moved into the request; both the log line and the failure text need it.
  std::string command = join_args(args);
  log_running(command, tool);
  CommandRequest request{tool, std::move(args), std::nullopt};
  auto pending = runner.execute(std::move(request));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // Truncated output counts as a failure even when the tool itself succeeded.
  if (!outcome->succeeded() || outcome->out_cut) {
    CommandFailed failed{tool,
                         outcome->exit_code,
                         std::string(trim_unicode(utf8_lossy(outcome->out))),
                         std::string(trim_unicode(utf8_lossy(outcome->err))),
                         outcome->signal,
                         outcome->out_cut};
    std::string text;
    // The signal is tested first, so a killed tool is reported by its signal whatever exit code
    // came with it.
    if (failed.signal)
      text = fmt::format("{} {} failed: {}: {} {}", tool, command, signal_text(*failed.signal), failed.out, failed.err);
    else if (failed.exit_code != 0)
      text = fmt::format("{} {} failed: {} {}", tool, command, failed.out, failed.err);
    else  // a part of the output taken for the whole would mislead every parser
      text = fmt::format("{} {} failed: output cut at the size limit", tool, command);
    co_return fail_typed(std::move(failed), std::move(text));
  }
  co_return utf8_lossy(outcome->out);
}

boost::asio::awaitable<Result<std::string>> run_powershell_output(CommandRunner& runner, std::string script) {
  // The script travels as one argument, so its spaces and quotes are not split or escaped here.
  std::vector<std::string> args{"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
  auto pending = run_command(runner, std::string(kPowerShellTool), std::move(args));
  co_return co_await std::move(pending);
}

// Discards the output and keeps just success or the error.
boost::asio::awaitable<Result<void>> run_powershell(CommandRunner& runner, std::string script) {
  auto pending = run_powershell_output(runner, std::move(script));
  auto out = co_await std::move(pending);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return Result<void>{};
}

// Blocks the calling thread until the command ends. The lambdas may capture locals and parameters
// by reference because io.run() runs them here, before this function returns.
Result<std::string> run_command_blocking(CommandRunner& runner, std::string tool, std::vector<std::string> args) {
  boost::asio::io_context io;
  std::optional<Result<std::string>> result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto pending = run_command(runner, std::move(tool), std::move(args));
        result = co_await std::move(pending);
      },
      [&](std::exception_ptr e) {
        // An exception that escapes the coroutine becomes an ordinary failure, so callers have one
        // error path; a result already stored is kept.
        if (e && !result) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            result = fail(ex.what());
          } catch (...) {
            result = fail("unknown error");
          }
        }
      });
  io.run();
  if (!result) return fail("command did not complete");
  return std::move(*result);
}

}  // namespace qel::platform
