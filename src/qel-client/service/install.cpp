/*
 * Installs and removes the systemd unit, and composes the arguments and failure texts for the
 * Windows service tool. Installing checks the program path, writes the unit, then has systemd
 * reload, enable and restart it, ending at the first failure. Removal disables and stops the unit
 * before deleting its file, and releases the firewall last. The overloads without a host build one
 * for this machine and run the matching coroutine to its end on a private loop.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/service/install.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "qel-client/service/constants.hpp"
#include "qel-core/fs.hpp"
#include "qel-core/utf8.hpp"
#include "qel-observe/log.hpp"
#include "qel-platform/linux/process_runner.hpp"

namespace qel::client::service {

namespace asio = boost::asio;
using observe::Field;

// Quotes keep a path with spaces one word: /opt/a b/50% becomes "/opt/a b/50%%".
std::string unit_command_word(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';  // a specifier otherwise
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> unit_program_fault(const std::filesystem::path& program) {
  // The bytes are read as unsigned: where char is signed, the bytes of a non-ASCII UTF-8 name
  // would be negative and pass for control characters.
  for (unsigned char c : program.native()) {
    if (c < 0x20 || c == 0x7f) return "a control character";
    if (c == '\\') return "a backslash";
    if (c == '"') return "a double quote";
    if (c == '\'') return "a single quote";
  }
  return std::nullopt;
}

// Several lines rest on the service's own behaviour. Type=notify waits for the READY=1 that
// run_service sends once it listens. ExecStart gives no options, which makes the run a managed
// one, and StateDirectory supplies its STATE_DIRECTORY. The 30 s stop limit must stay above the
// watchdog's 15 + 2 * 3 = 21 s, or systemd would kill the process first.
std::string unit_file_text(const std::filesystem::path& program) {
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} service\n"
      "Restart=on-failure\n"
      "RestartSec=2s\n"
      "RuntimeDirectory=qel-client\n"
      "RuntimeDirectoryMode=0755\n"
      "StateDirectory=qel-client\n"
      "StateDirectoryMode=0700\n"
      "TimeoutStopSec=30s\n"
      "KillMode=mixed\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kDisplayName, unit_command_word(program.native()));
}

namespace {

asio::awaitable<Result<void>> systemctl(platform::CommandRunner& runner, std::vector<std::string> args) {
  const std::string tool = "systemctl";
  auto run = runner.execute(platform::CommandRequest{tool, args, std::nullopt});
  auto r = co_await std::move(run);
  if (!r) co_return std::unexpected(std::move(r.error()).context(fmt::format("starting {}", tool)));
  if (r->succeeded()) co_return Result<void>{};
  auto status = r->signal ? platform::signal_text(*r->signal) : fmt::format("exit code: {}", r->exit_code);
  co_return fail(tool_failure_text(tool, args, status, utf8_lossy(r->out) + utf8_lossy(r->err)));
}

}  // namespace

asio::awaitable<Result<void>> install_service(InstallHost host) {
  if (auto fault = unit_program_fault(host.program))
    co_return fail(fmt::format("this program's path {} holds {}, which systemd does not take in a unit's command; "
                               "move the program to a plain path",
                               host.program.native(), *fault));
  auto unit = host.unit_dir / std::string(kUnitName);
  if (auto w = core::write_file_atomically(unit, unit_file_text(host.program), 0644); !w)
    co_return std::unexpected(std::move(w.error()));
  // The reload comes first so that systemd knows the unit just written. A restart also starts a
  // stopped service, and replaces a process still running the previous program.
  for (auto args : {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", std::string(kUnitName)},
                    std::vector<std::string>{"restart", std::string(kUnitName)}}) {
    auto step = systemctl(host.runner, std::move(args));
    auto r = co_await std::move(step);
    if (!r) co_return r;
  }
  observe::log_info(kInstallTarget,
                    {Field{"service", fmt::format("\"{}\"", kUnitName)}, Field{"program", host.program.native()}},
                    "the service is installed and running");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> uninstall_service(InstallHost host) {
  auto stop = systemctl(host.runner, {"disable", "--now", std::string(kUnitName)});
  (void)co_await std::move(stop);  // it may be absent or stopped already
  auto unit = host.unit_dir / std::string(kUnitName);
  std::error_code ec;
  // A missing file gives false with no error, so there is nothing to reload and the removal goes
  // on.
  if (std::filesystem::remove(unit, ec)) {
    auto reload = systemctl(host.runner, {"daemon-reload"});
    auto r = co_await std::move(reload);
    if (!r) co_return r;
  } else if (ec) {
    co_return fail(Error(ec.message()).context(fmt::format("removing {}", unit.native())));
  }
  // An empty function skips this step. A failure here is the result of the whole removal, though
  // the unit file is already gone.
  if (host.release_firewall) {
    if (auto r = host.release_firewall(); !r) co_return r;
  }
  observe::log_info(kInstallTarget, {Field{"service", fmt::format("\"{}\"", kUnitName)}}, "the service is removed");
  co_return Result<void>{};
}

Result<std::filesystem::path> own_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(ec.message()).context("finding this program"));
  return p;
}

namespace {
// run() returns once the coroutine has ended, so get() does not block; it rethrows what the
// coroutine threw, which becomes an error. The caller's runner outlives the work for the same
// reason.
Result<void> run_blocking(asio::awaitable<Result<void>> (*body)(InstallHost), InstallHost host) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, body(std::move(host)), asio::use_future);
  io.run();
  try {
    return fut.get();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
}  // namespace

Result<void> install_service() {
  auto own = own_program_path();
  if (!own) return std::unexpected(std::move(own.error()));
  platform::ProcessRunner runner;
  // The parameter type of run_blocking picks the coroutine overload here, not this function
  // itself.
  return run_blocking(&install_service, InstallHost{runner, *own, std::string(kUnitDir), {}});
}

Result<void> uninstall_service(std::function<Result<void>()> release_firewall) {
  platform::ProcessRunner runner;
  InstallHost host{runner, {}, std::string(kUnitDir), {}};
  host.release_firewall = std::move(release_firewall);
  return run_blocking(&uninstall_service, std::move(host));
}

namespace sc {

std::string bin_path(std::string_view program) { return fmt::format("\"{}\" service", program); }
std::vector<std::string> stop_args() { return {"stop", std::string(kServiceName)}; }
std::vector<std::string> query_args() { return {"query", std::string(kServiceName)}; }
// The tool wants an option's name with its equals sign and the value as separate arguments, so
// "binPath=" and the path must stay two elements.
std::vector<std::string> register_args(bool exists, std::string_view program) {
  return {exists ? "config" : "create", std::string(kServiceName), "binPath=", bin_path(program), "start=", "auto",
          "obj=", "LocalSystem", "DisplayName=", std::string(kDisplayName)};
}
std::vector<std::string> description_args() { return {"description", std::string(kServiceName), std::string(kDescription)}; }
std::vector<std::string> failure_args() {
  // Restarts after 2, 5 and then 30 seconds; the failure count starts over after a day without
  // one.
  return {"failure", std::string(kServiceName), "reset=", "86400", "actions=", "restart/2000/restart/5000/restart/30000"};
}
std::vector<std::string> failure_flag_args() { return {"failureflag", std::string(kServiceName), "1"}; }
std::vector<std::string> start_args() { return {"start", std::string(kServiceName)}; }
std::vector<std::string> delete_args() { return {"delete", std::string(kServiceName)}; }

std::string failure_text(std::string_view program, const std::vector<std::string>& args, std::uint32_t code,
                         std::string_view output) {
  // Codes with the top bit set read better in hex: 0xc0000005 is shown as such, while 5 stays
  // "exit code: 5".
  auto status = (code & 0x80000000u) ? fmt::format("exit code: 0x{:x}", code) : fmt::format("exit code: {}", code);
  return tool_failure_text(program, args, status, output);
}

}  // namespace sc

// Arguments "enable" and "x" with status "exit code: 1" and output "no" give "systemctl enable x
// failed (exit code: 1): no"; the trim drops the output's last line break.
std::string tool_failure_text(std::string_view program, const std::vector<std::string>& args, std::string_view status,
                              std::string_view output) {
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  return fmt::format("{} {} failed ({}): {}", program, joined, status, trim_unicode(output));
}

}  // namespace qel::client::service
