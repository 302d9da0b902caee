/*
 * Routes spdlog records into the facade's dispatcher. Installing the bridge replaces spdlog's
 * default logger with one whose sink translates the level, picks a target, asks the dispatcher's
 * filter and passes the record on as an event. A logger that someone else has set up is left in
 * place, and the install reports false. Sinks can also be made on their own, bound to a given
 * dispatcher.
 */
#include "qel-observe/spdlog_bridge.hpp"

#include <mutex>
#include <optional>

#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace qel::observe {
namespace {

std::optional<Level> from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::Error;
    // Levels without a counterpart, such as off, give no value, and the sink drops the record.
    default:
      return std::nullopt;
  }
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

class ForwardingSink final : public spdlog::sinks::sink {
 public:
  explicit ForwardingSink(Dispatcher* to) : to_(to) {}

  void log(const spdlog::details::log_msg& msg) override {
    auto level = from_spdlog(msg.level);
    if (!level) return;
    // A sink without a dispatcher of its own looks up the current one for each record, not once at
    // creation.
    Dispatcher* d = to_ ? to_ : current_dispatcher();
    if (!d) return;
    // The target and payload are views into msg, which need not outlive this call.
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (target.empty()) target = kSpdlogTarget;
    if (!d->enabled(*level, target)) return;
    d->event(Event{*level, target, std::string_view(msg.payload.data(), msg.payload.size()), {}, current_spans()});
  }
  void flush() override {}
  // Our own formatter writes the line; spdlog's patterns do not apply.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  Dispatcher* to_;
};

// The logger spdlog makes for itself at start: unnamed, one colour sink
// on standard output.
bool is_initial_default(const spdlog::logger& l) {
  if (!l.name().empty() || l.sinks().size() != 1) return false;
  return dynamic_cast<const spdlog::sinks::ansicolor_stdout_sink_mt*>(l.sinks().front().get()) != nullptr;
}

class SpdlogDefaultSlot final : public BridgeSlot {
 public:
  bool install(Level max_level) override {
    // Makes check and replacement one step among concurrent installs: a second call finds the
    // named logger of the first and returns false.
    std::lock_guard lock(mu_);
    try {
      auto current = spdlog::default_logger();
      if (current && !is_initial_default(*current)) return false;
      auto logger = std::make_shared<spdlog::logger>(std::string(kSpdlogTarget), make_forwarding_sink(nullptr));
      // Records below this level are discarded by the logger before they reach the sink.
      logger->set_level(to_spdlog(max_level));
      spdlog::set_default_logger(std::move(logger));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  std::mutex mu_;
};

}  // namespace

BridgeSlot& spdlog_default_slot() {
  // Never deleted, so the slot remains usable while other static objects are destroyed at exit.
  static auto* slot = new SpdlogDefaultSlot();
  return *slot;
}

std::shared_ptr<spdlog::sinks::sink> make_forwarding_sink(Dispatcher* to) {
  return std::make_shared<ForwardingSink>(to);
}

}  // namespace qel::observe
