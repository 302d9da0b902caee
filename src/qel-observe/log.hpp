#pragma once
// The process-wide log facade. Components emit events with a target (the
// module path, e.g. "qel_platform::net"), a level, a message and optional
// fields; the installed dispatcher decides what is shown and where.
// Without a dispatcher, events are dropped.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qel::observe {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string_view name;
  std::string value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void event(const Event& e) = 0;
};

// Installs the global dispatcher once; false (and the argument discarded)
// when one is already installed.
bool set_global_dispatcher(std::unique_ptr<Dispatcher> d);
// The dispatcher in force for this thread: a scoped override, else the
// global one, else none.
Dispatcher* current_dispatcher();

// Routes this thread's events to d while alive (tests, per-run capture).
class ScopedDispatcher {
 public:
  explicit ScopedDispatcher(Dispatcher& d);
  ~ScopedDispatcher();
  ScopedDispatcher(const ScopedDispatcher&) = delete;
  ScopedDispatcher& operator=(const ScopedDispatcher&) = delete;

 private:
  Dispatcher* previous_;
};

inline bool log_enabled(Level level, std::string_view target) {
  auto* d = current_dispatcher();
  return d && d->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!log_enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<A>(args)...));
}

template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Error, target, f, std::forward<A>(a)...);
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void log_debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void log_trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Trace, target, f, std::forward<A>(a)...);
}

}  // namespace qel::observe
