/*
 * Collects the logs, the about text and the output of a few network tools into one ZIP in a folder
 * the user can find. fetch_service_logs awaits the service's log, then passes everything to
 * write_diagnostics_package on the worker pool, because that function blocks while tools run and
 * files are read. The tools run one after another, and one that fails or overruns becomes text in
 * its section. An error is returned when the archive cannot be built or written.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/shell/diagnostics_package.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "qel-core/async/sleep.hpp"
#include "qel-core/fs.hpp"
#include "qel-core/utf8.hpp"
#include "qel-gui/link/requests.hpp"
#include "qel-gui/shell/log_sink.hpp"
#include "qel-gui/shell/zip_writer.hpp"
#include "qel-platform/linux/process_runner.hpp"

namespace qel::gui::shell {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Built on first use and shared by reference; the order here is the order of the sections.
const std::vector<ListingCommand>& network_listing_commands() {
  static const std::vector<ListingCommand> commands{
      {"routes", "ip", {"route"}},
      {"IPv4 routes", "ip", {"-4", "route"}},
      {"adapters", "ip", {"addr"}},
      {"name resolution", "resolvectl", {"status"}},
  };
  return commands;
}

namespace {

struct Ran {
  std::optional<Result<qel::platform::CommandOutput>> output;  // none: past the bound
};

// Blocks the caller by running a private io_context on its thread, so the asynchronous runner can
// be used from plain code.
Ran run_bounded(qel::platform::CommandRunner& runner, const ListingCommand& c, core::Clock::Duration limit) {
  asio::io_context io(1);
  Ran ran;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto running = core::with_timeout(core::system_clock(), limit,
                                          runner.execute(qel::platform::CommandRequest{c.program, c.args, std::nullopt}));
        auto r = co_await std::move(running);
        if (r) ran.output = std::move(*r);
        // Set on time-out as well; an empty output is what tells that case apart.
        done = true;
      },
      asio::detached);
  // Stops as soon as the result is in, without draining other handlers. run_one returns 0 when no
  // work is left, which keeps the loop from spinning.
  while (!done && io.run_one() > 0) {
  }
  return ran;  // a tool past its bound is killed as its wait is dropped with the context
}

// Looks at the root cause and compares it with the portable condition, so a system code that maps
// to timed_out matches too.
bool timed_out(const Error& e) {
  const auto* ec = e.root_as<std::error_code>();
  return ec && *ec == std::errc::timed_out;
}

// None when the file cannot be opened or reading breaks off; an empty file gives an empty string.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

std::string network_listing_with(qel::platform::CommandRunner& runner, core::Clock::Duration limit) {
  std::string text;
  for (const auto& c : network_listing_commands()) {
    // The second heading, for example, reads "===== IPv4 routes: ip -4 route".
    text += fmt::format("===== {}: {} {}\n", c.title, c.program, fmt::join(c.args, " "));
    auto ran = run_bounded(runner, c, limit);
    // The bound can show in two ways: our own timer fired, or the runner reported a time-out as
    // its error. Both get the same text.
    if (!ran.output || (!*ran.output && timed_out(ran.output->error()))) {
      text += kListingTimedOut;
    } else if (!*ran.output) {
      text += fmt::format("(could not run: {})", ran.output->error().display());
    } else {
      // Errors follow the whole normal output; the two are not interleaved.
      text += qel::utf8_lossy((*ran.output)->out);
      text += qel::utf8_lossy((*ran.output)->err);
    }
    text += "\n\n";
  }
  return text;
}

std::string network_listing(qel::platform::CommandRunner& runner) { return network_listing_with(runner, kListingLimit); }

std::string package_file_name(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(now.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  sys_seconds t{seconds(secs)};
  // Splits the time into a date and the rest of its day: 90061 seconds is 1970-01-02 and 01:01:01,
  // which gives "19700102-010101".
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return fmt::format("QEL-diagnostics-{:04}{:02}{:02}-{:02}{:02}{:02}.zip", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

fs::path package_folder(const platform::EnvReader& env, const fs::path& state_folder) {
  auto profile = env("USERPROFILE");
  // HOME is read only when USERPROFILE is unset. A set USERPROFILE with neither folder leads to
  // the state folder, not to HOME.
  if (!profile) profile = env("HOME");
  if (profile) {
    for (const char* sub : {"Desktop", "Downloads"}) {
      std::error_code ec;
      auto candidate = fs::path(*profile) / sub;
      // With ec passed, a missing or unreadable folder counts as no and the next one is tried.
      if (fs::is_directory(candidate, ec)) return candidate;
    }
  }
  return state_folder;
}

Result<fs::path> write_diagnostics_package(fs::path state_folder, std::string about, std::string service_log,
                                           const PackageSeams& seams) {
  std::vector<ZipEntry> entries;
  auto log_path = state_folder / kLogFileName;
  // A log that cannot be read leaves its entry out, while the service log, about text and listing
  // are added in any case.
  if (auto log = read_whole(log_path)) entries.push_back({kLogFileName, std::move(*log)});
  if (auto old = read_whole(log_path.string() + ".old")) entries.push_back({std::string(kLogFileName) + ".old", std::move(*old)});
  entries.push_back({"service.log", std::move(service_log)});
  entries.push_back({"about.txt", std::move(about)});
  {
    // Declared outside the if so that a runner made here lives until the listing is done; one from
    // seams is borrowed.
    std::unique_ptr<qel::platform::CommandRunner> own;
    qel::platform::CommandRunner* runner = seams.runner;
    if (!runner) {
      own = std::make_unique<qel::platform::ProcessRunner>(qel::platform::ProcessRunnerOptions{kListingLimit, {}, 8 * 1024 * 1024});
      runner = own.get();
    }
    entries.push_back({"network.txt", network_listing_with(*runner, seams.listing_limit)});
  }

  auto now = seams.wall_clock ? seams.wall_clock() : std::chrono::system_clock::now();
  auto target = package_folder(seams.env, state_folder) / package_file_name(now);
  // For messages only; the path written to and returned keeps its original bytes.
  auto shown = qel::utf8_lossy(target.string());
  auto archive = build_stored_zip(entries);
  if (!archive) return fail(fmt::format("{}: {}", shown, archive.error().display()));
  auto written = core::write_file_atomically(target, std::span<const std::uint8_t>(*archive));
  // The writer's own context names the file; only its cause is kept, under
  // the name as the window can show it, as every packaging failure reads.
  if (!written) return fail(fmt::format("{}: {}", shown, written.error().root_text()));
  return target;
}

asio::awaitable<Result<fs::path>> fetch_service_logs(ClientShared link, core::WorkerPool& pool, fs::path state_folder,
                                                     std::string about, PackageSeams seams) {
  auto fetching = service_log_text(link);
  std::string log = co_await std::move(fetching);
  // The closure owns the strings, and is mutable so they can be moved on. A runner set in seams is
  // carried as a bare pointer and must outlive the job.
  auto writing = pool.run([state_folder = std::move(state_folder), about = std::move(about), log = std::move(log),
                           seams = std::move(seams)]() mutable {
    return write_diagnostics_package(std::move(state_folder), std::move(about), std::move(log), seams);
  });
  auto written = co_await std::move(writing);
  co_return written;
}

}  // namespace qel::gui::shell
