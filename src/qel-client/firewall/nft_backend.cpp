/*
 * Applies and queries the kill switch rules by running the nft and ip tools and turning their exit
 * codes and messages into firewall failures. Installing and removing both build a script and feed
 * it to nft through run_script, which uses the script's line table to name the filter that failed.
 * The installed check lists the inet tables as JSON and looks for ours by name. The tool calls go
 * through execute_blocking, so each method holds its thread until the tool is done.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/firewall/nft_backend.hpp"

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "qel-platform/system_tool.hpp"


namespace qel::client::firewall {
namespace {

namespace asio = boost::asio;

// The firewall calls are blocking by contract: they run on a worker thread
// (or a command-line flow), so a private loop per call is fine.
Result<platform::CommandOutput> execute_blocking(platform::CommandRunner& runner, platform::CommandRequest request) {
  asio::io_context io;
  std::optional<Result<platform::CommandOutput>> out;
  // The coroutine and the completion handler refer to this function's locals, which stay valid
  // because io.run() below runs them before the function returns.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto pending = runner.execute(std::move(request));
        out = co_await std::move(pending);
      },
      [&](std::exception_ptr e) {
        // An exception from the runner becomes an ordinary failure here; a result that has already
        // arrived is kept.
        if (e && !out) out = fail("the command runner failed");
      });
  io.run();
  // The loop can also run out of work without the coroutine having stored a result.
  if (!out) return fail("the command runner failed");
  return std::move(*out);
}

// Takes the system error code carried in the error chain when there is one; otherwise the tool
// counts as not found.
std::uint32_t start_failure_code(const Error& e) {
  if (const auto* ec = e.find<std::error_code>()) return static_cast<std::uint32_t>(ec->value());
  return ENOENT;
}

std::string trimmed_err(const platform::CommandOutput& o) {
  // Standard output stands in when the tool wrote nothing to standard error.
  std::string text = o.err.empty() ? o.out : o.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A missing nft is a firewall that cannot be opened, wherever the tools
// run (a wrapper would only report its own exec failure).
Result<void> nft_present(const std::string& tool) {
  // An absolute path is tested as it stands; a bare name goes through the system tool lookup.
  if (tool.starts_with('/')) {
    if (::access(tool.c_str(), X_OK) != 0)
      return fail(firewall_failure(kStepOpenEngine, static_cast<std::uint32_t>(errno), tool + " is missing"));
    return {};
  }
  if (auto found = platform::system_tool_command(tool); !found)
    return fail(firewall_failure(kStepOpenEngine, ENOENT, found.error().display()));
  return {};
}

// Matches the message text, because nft's exit code alone does not tell a refusal from a bad
// script.
bool denied(std::string_view err) { return err.find("Operation not permitted") != std::string_view::npos; }

// Line numbers nft names as "/dev/stdin:12:3-20: Error: ...".
std::vector<int> error_lines(std::string_view err) {
  std::vector<int> lines;
  constexpr std::string_view kTag = "/dev/stdin:";
  for (std::size_t at = err.find(kTag); at != std::string_view::npos; at = err.find(kTag, at + 1)) {
    const char* begin = err.data() + at + kTag.size();
    int line = 0;
    // Parsing stops at the colon after the number, so "/dev/stdin:12:3-20:" gives 12. The end
    // pointer bounds it, as a string_view need not end in a null. A tag without a number after it
    // is skipped.
    auto [end, ec] = std::from_chars(begin, err.data() + err.size(), line);
    if (ec == std::errc() && end != begin) lines.push_back(line);
  }
  return lines;
}

}  // namespace

NftBackend::NftBackend(platform::CommandRunner& runner, NftOptions options)
    : runner_(runner), options_(std::move(options)) {}

Result<void> NftBackend::find_interface(std::string_view name) {
  // A malformed name fails with EINVAL before any process is started.
  if (!nft_interface_name_ok(name)) return fail(firewall_failure(kStepFindAdapter, EINVAL));
  auto out = execute_blocking(runner_, {options_.ip_tool, {"link", "show", "dev", std::string(name)}, std::nullopt});
  if (!out) return fail(firewall_failure(kStepFindAdapter, start_failure_code(out.error()), out.error().display()));
  // Any non-zero exit of ip counts as a missing interface; its message is kept as the detail.
  if (out->exit_code != 0) return fail(firewall_failure(kStepFindAdapter, ENODEV, trimmed_err(*out)));
  return {};
}

// Failures are sorted from the general to the particular: nft missing, not started, refused, then
// an error on a known rule line, and last the step passed in. For the final two the code is nft's
// exit code, not an errno value.
Result<void> NftBackend::run_script(const NftScript& script, std::string_view step) {
  if (auto present = nft_present(options_.nft_tool); !present) return present;
  auto out = execute_blocking(runner_, {options_.nft_tool, {"-f", "-"}, script.text});
  if (!out) return fail(firewall_failure(kStepOpenEngine, start_failure_code(out.error()), out.error().display()));
  if (out->exit_code == 0) return {};
  const std::string err = trimmed_err(*out);
  const auto code = static_cast<std::uint32_t>(out->exit_code);
  // Comes before the line search so that a refusal which also names a line is not blamed on that
  // rule.
  if (denied(err)) return fail(firewall_failure(kStepOpenEngine, EPERM, err));
  for (const int line : error_lines(err))
    for (const auto& [rule_line, name] : script.rule_lines)
      if (rule_line == line) return fail(firewall_failure(name, code, err));
  return fail(firewall_failure(step, code, err));
}

Result<void> NftBackend::install(const FilterPlan& plan) { return run_script(nft_install_script(plan, options_.table)); }

Result<void> NftBackend::remove() {
  // The line table is empty, so a script error is reported as the remove step. Removing when no
  // table exists succeeds, since the script adds the table before deleting it.
  return run_script(NftScript{nft_remove_script(options_.table), {}}, kStepRemoveFilter);
}

// Our table only exists with its drop-by-default chains, which block by
// themselves: its presence is the rules' presence. Listing the tables
// rather than the table keeps the check cheap with thousands of rules.
Result<bool> NftBackend::installed() {
  if (auto present = nft_present(options_.nft_tool); !present) return fail(std::move(present.error()));
  auto out = execute_blocking(runner_, {options_.nft_tool, {"-j", "list", "tables", "inet"}, std::nullopt});
  if (!out) return fail(firewall_failure(kStepOpenEngine, start_failure_code(out.error()), out.error().display()));
  if (out->exit_code != 0) {
    const std::string err = trimmed_err(*out);
    if (denied(err)) return fail(firewall_failure(kStepOpenEngine, EPERM, err));
    return fail(firewall_failure(kStepList, static_cast<std::uint32_t>(out->exit_code), err));
  }
  // With exceptions turned off, bad JSON yields a discarded value, which the next check turns into
  // a failure rather than a "not installed".
  const auto doc = nlohmann::json::parse(out->out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("nftables") || !doc["nftables"].is_array())
    return fail(firewall_failure(kStepList, EPROTO, "unreadable nft listing"));
  // The array also holds entries that are not tables, and tables of other owners; only an exact
  // name match counts.
  for (const auto& item : doc["nftables"])
    if (item.is_object() && item.contains("table") && item["table"].value("name", "") == options_.table) return true;
  return false;
}

}  // namespace qel::client::firewall
