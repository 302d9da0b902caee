/*
 * Builds the line dispatcher from a level text and installs it, dispatcher slot first and bridge
 * slot second. The first failure ends the sequence and comes back as text, and a successful first
 * step is not undone.
 */
#include "qel-observe/logging_setup.hpp"

namespace qel::observe {

LoggingSlots global_logging_slots() { return LoggingSlots{global_dispatcher_slot(), spdlog_default_slot()}; }

std::optional<std::string> install_logging(LoggingSlots slots, std::unique_ptr<LineDispatcher> d) {
  // Read before the move below, which leaves d null; the bridge needs the level afterwards.
  Level max = d->filter().max_level();
  if (!slots.dispatcher.set(std::move(d))) return std::string(kDispatcherAlreadySetText);
  if (!slots.bridge.install(max)) return std::string(kLoggerAlreadySetText);
  return std::nullopt;
}

std::optional<std::string> init_logging(LoggingSlots slots, std::string_view level_text, std::unique_ptr<LineSink> sink,
                                        bool color, LineDispatcher::Clock clock) {
  auto level = parse_level(level_text);
  if (!level) return invalid_level_text(level_text);
  return install_logging(slots, std::make_unique<LineDispatcher>(service_filter(*level), LineFormatter(color),
                                                                 std::move(sink), std::move(clock)));
}

std::optional<std::string> init_logging(std::string_view level_text) {
  return init_logging(global_logging_slots(), level_text, stderr_sink(), color_from_environment());
}

}  // namespace qel::observe
