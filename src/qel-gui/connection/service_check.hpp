#pragma once
// Whether the service can be used, and installing it with elevation when
// the user asks: pkexec by absolute path, the service program beside ours.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-gui/connection/host.hpp"
#include "qel-gui/link/client_shared.hpp"
#include "qel-gui/link/connection_state.hpp"
#include "qel-platform/command_runner.hpp"

namespace qel::gui {

inline constexpr std::uint8_t kServiceAnswers = 255;
inline constexpr const char* kPkexec = "/usr/bin/pkexec";
inline constexpr const char* kNoAdminVariable = "QEL_NO_ADMIN";
inline constexpr int kElevationDeclined = 126;
inline constexpr std::chrono::seconds kInstallWait{15};
inline constexpr std::chrono::seconds kCheckSpacing{5};

// 255 when the service answers and is not older than this program, else
// the code of why it cannot be used. One attempt.
boost::asio::awaitable<std::uint8_t> check_service_version(ClientShared link);

// "installing the service failed (exit code: 1)"; codes with bit 31 set in hex.
std::string install_failure_text(std::uint32_t exit_code);
// The service program beside the running one; "{} is missing; ..." when it
// is not a regular file.
Result<std::filesystem::path> service_program_beside(const std::filesystem::path& own_program);
// <elevator> <program> install-service, argv only; the elevator is pkexec
// unless the program was started with another one.
qel::platform::CommandRequest elevated_install_request(const std::filesystem::path& program,
                                                  const std::filesystem::path& elevator = kPkexec);
boost::asio::awaitable<Result<void>> run_elevated_install(qel::platform::CommandRunner& runner,
                                                          std::filesystem::path own_program,
                                                          std::filesystem::path elevator = kPkexec);
// The installation, then up to 15 s for the service to answer: its version.
boost::asio::awaitable<Result<std::string>> install_and_recheck_task(ClientShared link, qel::platform::CommandRunner& runner,
                                                                    std::filesystem::path own_program,
                                                                    std::filesystem::path elevator = kPkexec);

// The window's notice when an installation failed.
std::string install_failed_text(TextLanguage lang);

// Once per frame, never waiting: collects a finished installation or
// check, and while the service cannot be used starts a check at most every
// 5 s.
void poll_service_check(ConnectionFields& fields, ConnectionHost& host);
// The user asked to install the service; one installation at a time, none
// at all while QEL_NO_ADMIN is set.
void start_service_install(ConnectionFields& fields, ConnectionHost& host,
                           const std::filesystem::path& elevator = kPkexec);

}  // namespace qel::gui
