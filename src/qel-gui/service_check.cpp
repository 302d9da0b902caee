/*
 * Checks the background service's version against this program's and installs the service with
 * elevated rights when asked. Installing runs in steps that each end the chain on failure: find
 * the service program, run it elevated, wait for the service, read its version. Failures come back
 * as values, either a one-byte code or a text.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/service_check.hpp"

#include <fmt/format.h>

#include "qel-gui/link/errors.hpp"
#include "qel-gui/version.hpp"

namespace qel::gui {

namespace asio = boost::asio;

// Takes the link by value, so the coroutine frame keeps its own copy while suspended. An error
// that is not a service error counts as Unavailable.
asio::awaitable<std::uint8_t> check_service_version(ClientShared link) {
  auto connecting = link.connect_service();
  auto client = co_await std::move(connecting);
  if (!client) {
    const auto* se = find_service_error(client.error());
    co_return static_cast<std::uint8_t>(se ? se->code : ServiceCode::Unavailable);
  }
  // Any nonzero result counts as a mismatch, so a newer service is reported just like an older
  // one.
  if (compare_versions(kDesktopVersion, (*client)->version())) co_return static_cast<std::uint8_t>(ServiceCode::Mismatch);
  co_return kServiceAnswers;
}

// Codes with the top bit set are shown in hexadecimal: -1 cast to unsigned reads 0xffffffff, while
// 1 stays "exit code: 1".
std::string install_failure_text(std::uint32_t exit_code) {
  std::string status = exit_code & 0x80000000u ? fmt::format("exit code: 0x{:08x}", exit_code)
                                                : fmt::format("exit code: {}", exit_code);
  return fmt::format("installing the service failed ({})", status);
}

Result<std::filesystem::path> service_program_beside(const std::filesystem::path& own_program) {
  auto program = own_program.parent_path() / "qel-client";
  std::error_code ec;
  auto st = std::filesystem::symlink_status(program, ec);
  // A link is followed to its target, so a link to a regular file is accepted. A dangling link
  // ends in the same error as a missing file.
  if (!ec && std::filesystem::is_symlink(st)) st = std::filesystem::status(program, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return fail(fmt::format("{} is missing; reinstall Lumivex", program.string()));
  return program;
}

platform::CommandRequest elevated_install_request(const std::filesystem::path& program) {
  return platform::CommandRequest{kPkexec, {program.string(), "install-service"}, std::nullopt};
}

// The runner is held by reference and must outlive the coroutine; the path is a copy of its own.
asio::awaitable<Result<void>> run_elevated_install(platform::CommandRunner& runner, std::filesystem::path own_program) {
  auto program = service_program_beside(own_program);
  if (!program) co_return std::unexpected(std::move(program.error()));
  auto running = runner.execute(elevated_install_request(*program));
  auto out = co_await std::move(running);
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (out->succeeded()) co_return Result<void>{};
  // Tested before the general failure, so declining the prompt is not reported as a failed
  // installation.
  if (out->exit_code == kElevationDeclined) co_return fail("the elevation prompt was declined");
  co_return fail(install_failure_text(static_cast<std::uint32_t>(out->exit_code)));
}

// A finished installer does not yet mean a service that answers, so success also needs a
// connection within kInstallWait. The version is returned without being compared here.
asio::awaitable<Result<std::string>> install_and_recheck_task(ClientShared link, platform::CommandRunner& runner,
                                                             std::filesystem::path own_program) {
  auto installing = run_elevated_install(runner, std::move(own_program));
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  auto waiting = link.await_service(kInstallWait);
  auto client = co_await std::move(waiting);
  if (!client) {
    const auto* se = find_service_error(client.error());
    co_return fail(se ? se->text : client.error().display());
  }
  co_return (*client)->version();
}

}  // namespace qel::gui
