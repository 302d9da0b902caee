#pragma once
// The one-time installation of the process's log output.
//
// init_logging("info") is the console set-up of the command-line front end:
// lines to standard error, the level for everything with the UDP socket
// layer held at error, colours unless NO_COLOR is set, spdlog bridged in.
// It returns nothing on success, or the failure text for the caller to
// turn into its own error.
//
// The service host builds its own output and installs it the same way:
//   auto sink = open_file_sink(state_dir / "service.log");
//   install_logging(global_logging_slots(),
//       std::make_unique<LineDispatcher>(service_filter(level), LineFormatter(false), std::move(*sink)));

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel-observe/log.hpp"
#include "qel-observe/log_sinks.hpp"
#include "qel-observe/spdlog_bridge.hpp"

namespace qel::observe {

inline constexpr std::string_view kDispatcherAlreadySetText = "a global default trace dispatcher has already been set";
inline constexpr std::string_view kLoggerAlreadySetText =
    "attempted to set a logger after the logging system was already initialized";

// Where an installation goes: the process's slots, or a test's own.
struct LoggingSlots {
  DispatcherSlot& dispatcher;
  BridgeSlot& bridge;
};
LoggingSlots global_logging_slots();

// Installs d as the default, then the bridge at d's most verbose level.
// Failures: kDispatcherAlreadySetText (d discarded, nothing changed),
// kLoggerAlreadySetText (d installed, bridge not).
std::optional<std::string> install_logging(LoggingSlots slots, std::unique_ptr<LineDispatcher> d);

// Parses the level, builds service_filter(level) and the line output, and
// installs both. Failure texts: "invalid log level `{}`" (nothing
// installed) and the two of install_logging.
std::optional<std::string> init_logging(LoggingSlots slots, std::string_view level_text, std::unique_ptr<LineSink> sink,
                                        bool color, LineDispatcher::Clock clock = {});

// The console set-up on the process's slots: standard error, colour from
// NO_COLOR.
std::optional<std::string> init_logging(std::string_view level_text);

}  // namespace qel::observe
