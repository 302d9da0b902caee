/*
 * Finds out whether the background service can be used, and installs it on request.
 * poll_service_check drives this from the window: it collects finished tasks into the connection
 * fields and starts a new check while the service is not known to answer. start_service_install
 * spawns a chain of coroutines that runs the elevated command and then waits for the service. The
 * coroutines only return results; the fields change when a result is collected. An install goes
 * before a check, and the answer of a check already under way when it began is thrown away.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/connection/service_check.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "qel-core/async/task.hpp"
#include "qel-gui/link/errors.hpp"
#include "qel-gui/link/finished_task.hpp"
#include "qel-observe/log.hpp"
#include "qel-gui/connection/version.hpp"
#include "qel-observe/targets.hpp"

namespace qel::gui {

namespace asio = boost::asio;

// The result shares one byte with service_state: a ServiceCode, or kServiceAnswers when the
// service is reached and the version comparison finds nothing. link is taken by value so that the
// coroutine has its own after the spawning call returns.
asio::awaitable<std::uint8_t> check_service_version(ClientShared link) {
  auto connecting = link.connect_service();
  auto client = co_await std::move(connecting);
  if (!client) {
    // An error that is no service error still means the service was not reached, so it counts as
    // Unavailable.
    const auto* se = find_service_error(client.error());
    co_return static_cast<std::uint8_t>(se ? se->code : ServiceCode::Unavailable);
  }
  if (compare_versions(kDesktopVersion, (*client)->version())) co_return static_cast<std::uint8_t>(ServiceCode::Mismatch);
  co_return kServiceAnswers;
}

// Codes with the top bit set are shown in hexadecimal, the usual form of Windows status codes:
// 0xC0000005 gives "exit code: 0xc0000005", while 1 gives "exit code: 1".
std::string install_failure_text(std::uint32_t exit_code) {
  std::string status = exit_code & 0x80000000u ? fmt::format("exit code: 0x{:08x}", exit_code)
                                                : fmt::format("exit code: {}", exit_code);
  return fmt::format("installing the service failed ({})", status);
}

// Looks in the running program's own folder: /opt/app/gui leads to /opt/app/qel-client. A symbolic
// link is followed and its target judged; a dangling link, a directory or a missing file fails.
Result<std::filesystem::path> service_program_beside(const std::filesystem::path& own_program) {
  auto program = own_program.parent_path() / "qel-client";
  std::error_code ec;
  auto st = std::filesystem::symlink_status(program, ec);
  if (!ec && std::filesystem::is_symlink(st)) st = std::filesystem::status(program, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return fail(fmt::format("{} is missing; reinstall Lumivex", program.string()));
  return program;
}

// The elevator is the command that runs; the service program is its first argument and
// "install-service" the second.
platform::CommandRequest elevated_install_request(const std::filesystem::path& program,
                                                  const std::filesystem::path& elevator) {
  return platform::CommandRequest{elevator.string(), {program.string(), "install-service"}, std::nullopt};
}

// The program is looked for before anything runs, so a missing one fails without an elevation
// prompt. The runner is held by reference and must outlive the task.
asio::awaitable<Result<void>> run_elevated_install(platform::CommandRunner& runner, std::filesystem::path own_program,
                                                   std::filesystem::path elevator) {
  auto program = service_program_beside(own_program);
  if (!program) co_return std::unexpected(std::move(program.error()));
  auto running = runner.execute(elevated_install_request(*program, elevator));
  auto out = co_await std::move(running);
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (out->succeeded()) co_return Result<void>{};
  // Tested before the general failure, so that a refusal gets its own words instead of a bare exit
  // code.
  if (out->exit_code == kElevationDeclined) co_return fail("the elevation prompt was declined");
  co_return fail(install_failure_text(static_cast<std::uint32_t>(out->exit_code)));
}

asio::awaitable<Result<std::string>> install_and_recheck_task(ClientShared link, platform::CommandRunner& runner,
                                                             std::filesystem::path own_program,
                                                             std::filesystem::path elevator) {
  auto installing = run_elevated_install(runner, std::move(own_program), std::move(elevator));
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // The command's success does not yet show that the service answers, so the task waits for it,
  // with kInstallWait as the limit, and returns the version it reports.
  auto waiting = link.await_service(kInstallWait);
  auto client = co_await std::move(waiting);
  if (!client) {
    const auto* se = find_service_error(client.error());
    co_return fail(se ? se->text : client.error().display());
  }
  co_return (*client)->version();
}

namespace {


// Takes the path as a Result so that an unknown own path becomes the task's failure and reaches
// the user through collect_install, like any other failed install.
asio::awaitable<Result<std::string>> install_from(ClientShared link, platform::CommandRunner& runner,
                                                  Result<std::filesystem::path> own_program,
                                                  std::filesystem::path elevator) {
  if (!own_program) co_return std::unexpected(std::move(own_program.error()));
  auto installing = install_and_recheck_task(std::move(link), runner, std::move(*own_program), std::move(elevator));
  co_return co_await std::move(installing);
}

// Empties install_task before reading the result, which lets checks and a further install start
// again. A failure leaves service_state as it was, so poll_service_check keeps looking for the
// service.
void collect_install(ConnectionFields& fields, ConnectionHost& host) {
  auto task = std::move(*fields.install_task);
  fields.install_task.reset();
  auto version = collect_finished(task);
  if (version) {
    observe::log_info(observe::kGuiTarget, {observe::Field{"version", *version}}, "the service is installed and answers");
    fields.service_state = kServiceAnswers;
    fields.connection_notice.reset();
    fields.service_notice.reset();
    return;
  }
  observe::log_warn(observe::kGuiTarget, {observe::Field{"error", version.error().display()}},
                    "the service could not be installed");
  // A passing notice, not a connection failure: the line under Connect
  // keeps what it said.
  host.post_notice(Worded::of(install_failed_text));
}

// What was said because the service could not be used no longer holds.
void drop_service_notice(ConnectionFields& fields) {
  // The line under Connect is cleared only while it still shows the service's message; a different
  // message that replaced it stays.
  if (fields.service_notice && fields.connection_notice == fields.service_notice) fields.connection_notice.reset();
  fields.service_notice.reset();
}

void collect_check(ConnectionFields& fields) {
  auto task = std::move(*fields.check_task);
  fields.check_task.reset();
  auto state = collect_finished(task);
  // The flag is cleared before the result is looked at, so a check that ended abnormally cannot
  // leave it set and cost the next check its answer.
  if (std::exchange(fields.check_predates_install, false)) return;
  if (!state) return;  // ended abnormally: nothing learnt
  if (*state == kServiceAnswers) {
    // Checks start only while the service is not known to answer, but service_state can change
    // while one runs; comparing here keeps the log to real changes.
    if (fields.service_state != kServiceAnswers) {
      observe::log_info(observe::kGuiTarget, "the service answers again");
      drop_service_notice(fields);
    }
  } else if (fields.service_state != *state) {
    auto problem = service_problem_text(static_cast<ServiceCode>(*state));
    observe::log_warn(observe::kGuiTarget, {observe::Field{"problem", std::string(problem)}}, "the service cannot be used");
  }
  fields.service_state = *state;
}

}  // namespace

// The column picks the language, so the order of the texts must match TextLanguage's columns.
std::string install_failed_text(TextLanguage lang) {
  static constexpr std::array<const char*, 3> texts{"The background service was not installed.", "后台服务未能安装。",
                                                     "背景服務未能安裝。"};
  return texts[lang.column()];
}

// At most one task is collected per call, and a running install holds back both the collecting and
// the starting of checks.
void poll_service_check(ConnectionFields& fields, ConnectionHost& host) {
  if (fields.install_task) {
    if (fields.install_task->is_finished()) collect_install(fields, host);
    return;
  }
  if (fields.check_task) {
    if (fields.check_task->is_finished()) collect_check(fields);
    return;
  }
  // Checking rests once the service answers; it resumes when on_error stores a service problem in
  // service_state.
  if (fields.service_state == kServiceAnswers) return;
  const auto now = host.clock().now();
  // The first check starts at once, as no start is recorded yet. Later ones are spaced from start
  // to start in whole seconds, rounded down: 4.9 seconds count as 4.
  if (fields.last_check_start &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *fields.last_check_start) < kCheckSpacing)
    return;
  fields.last_check_start = now;
  fields.check_task = core::spawn(host.executor(), check_service_version(host.service_link()));
}

void start_service_install(ConnectionFields& fields, ConnectionHost& host, const std::filesystem::path& elevator) {
  if (fields.install_task) return;
  // Only the variable's presence counts; even an empty value blocks the install.
  if (std::getenv(kNoAdminVariable) != nullptr) {
    observe::log_warn(observe::kGuiTarget, "{} is set: the service is not installed from the window", kNoAdminVariable);
    return;
  }
  observe::log_info(observe::kGuiTarget, "installing the service");
  // That check may have asked before the service was installed, and its stale answer, collected
  // after the install, would overwrite kServiceAnswers.
  if (fields.check_task) fields.check_predates_install = true;
  fields.install_task =
      core::spawn(host.executor(), install_from(host.service_link(), host.command_runner(), host.own_program(), elevator));
}

}  // namespace qel::gui
