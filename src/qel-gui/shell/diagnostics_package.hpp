#pragma once
// The diagnostics package: the program's log, the service's log, the about
// text and the host's network listing in one stored ZIP on the Desktop
// (else Downloads, else the state folder).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/worker_pool.hpp"
#include "qel-gui/link/client_shared.hpp"
#include "qel-gui/platform/desktop_platform.hpp"
#include "qel-gui/shell/settings_files.hpp"
#include "qel-gui/shell/startup_service_check.hpp"
#include "qel-platform/command_runner.hpp"

namespace qel::gui::shell {

inline constexpr auto kListingLimit = std::chrono::seconds(30);
inline constexpr const char* kListingTimedOut = "(timed out after 30 s)";

// What the about text is made of, fixed when the job starts.
struct AboutInputs {
  std::string os;  // the telemetry descriptor's operating-system text
  std::filesystem::path state_folder;
  Language language = 0;
  TransportChoice transport = TransportChoice::Auto;
  SplitMode split = SplitMode::Full;
  bool kill_switch = false;
  std::string status_text;  // as the home card shows it
  std::optional<std::vector<std::string>> control_addresses;  // none without an account model
  std::optional<std::string> account_id;
  std::optional<std::string> last_error;
  std::optional<ServiceProblem> service_problem;
  // The latest status: its version and whether the kill switch holds.
  std::optional<std::pair<std::string, bool>> service_status;
};
std::string about_text(const AboutInputs& in);

struct ListingCommand {
  std::string title;
  std::string program;
  std::vector<std::string> args;
};
// ip route, ip -4 route, ip addr, resolvectl status.
const std::vector<ListingCommand>& network_listing_commands();

// Runs each command to its end or its bound (killed then, with "(timed out
// after 30 s)" in its section), output and errors decoded lossily.
std::string network_listing(qel::platform::CommandRunner& runner);
std::string network_listing_with(qel::platform::CommandRunner& runner, core::Clock::Duration limit);

// "QEL-diagnostics-YYYYMMDD-HHMMSS.zip" in UTC; before 1970 as 1970.
std::string package_file_name(std::chrono::system_clock::time_point now);
// USERPROFILE, else HOME: its "Desktop", else "Downloads" when a folder;
// else the state folder.
std::filesystem::path package_folder(const platform::EnvReader& env, const std::filesystem::path& state_folder);

struct PackageSeams {
  qel::platform::CommandRunner* runner = nullptr;  // default: the real runner, each tool bounded to 30 s
  platform::EnvReader env = platform::process_env();
  std::function<std::chrono::system_clock::time_point()> wall_clock;  // default: the system's
  core::Clock::Duration listing_limit = kListingLimit;  // shorter in tests; the section text stays
};

// Gathers the entries and writes the archive atomically; the written path,
// or "{path}: {error}". Blocking: runs on a blocking worker.
Result<std::filesystem::path> write_diagnostics_package(std::filesystem::path state_folder, std::string about,
                                                         std::string service_log, const PackageSeams& seams = {});

// The whole job: the service's log over the link, then the writer on the
// pool; its result as the settings screen shows it (the path, or the text).
boost::asio::awaitable<Result<std::filesystem::path>> fetch_service_logs(ClientShared link, core::WorkerPool& pool,
                                                                         std::filesystem::path state_folder,
                                                                         std::string about, PackageSeams seams = {});

}  // namespace qel::gui::shell
