#pragma once
// Whether the service can be used, and installing it with elevation when
// the user asks: pkexec by absolute path, the service program beside ours.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-gui/link/client_shared.hpp"
#include "qel-platform/command_runner.hpp"

namespace qel::gui {

inline constexpr std::uint8_t kServiceAnswers = 255;
inline constexpr const char* kPkexec = "/usr/bin/pkexec";
inline constexpr const char* kNoAdminVariable = "QEL_NO_ADMIN";
inline constexpr int kElevationDeclined = 126;
inline constexpr std::chrono::seconds kInstallWait{15};

// 255 when the service answers and is not older than this program, else
// the code of why it cannot be used. One attempt.
boost::asio::awaitable<std::uint8_t> check_service_version(ClientShared link);

// "installing the service failed (exit code: 1)"; codes with bit 31 set in hex.
std::string install_failure_text(std::uint32_t exit_code);
// The service program beside the running one; "{} is missing; ..." when it
// is not a regular file.
Result<std::filesystem::path> service_program_beside(const std::filesystem::path& own_program);
// pkexec <program> install-service, argv only.
platform::CommandRequest elevated_install_request(const std::filesystem::path& program);
boost::asio::awaitable<Result<void>> run_elevated_install(platform::CommandRunner& runner,
                                                          std::filesystem::path own_program);
// The installation, then up to 15 s for the service to answer: its version.
boost::asio::awaitable<Result<std::string>> install_and_recheck_task(ClientShared link, platform::CommandRunner& runner,
                                                                    std::filesystem::path own_program);

}  // namespace qel::gui
