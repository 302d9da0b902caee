#pragma once
// The process-wide log facade. Components emit events with a target (the
// module path, e.g. "qel_platform::net"), a level, a message and optional
// fields; the installed dispatcher decides what is shown and where.
// Without a dispatcher, events are dropped.
//
//   log_info("qel_client::manager", "path is up");
//   log_warn("qel_client::manager", {Field{"error", e.display()}}, "probe failed; retrying");

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qel::observe {

// Numbered as the level texts "1" to "5" read; lower is more severe.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string_view name;
  std::string value;
};

// A field whose value is any fmt-formattable value.
template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

// A named context that encloses events, with its own fields.
struct SpanData {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  // Enclosing spans of the emitting thread, outermost first.
  std::span<const SpanData* const> spans = {};
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void event(const Event& e) = 0;
};

// A place that accepts one dispatcher, once, for its whole life: of two
// concurrent set() calls exactly one succeeds. The process's global slot is
// one; tests build their own.
class DispatcherSlot {
 public:
  constexpr DispatcherSlot() = default;
  ~DispatcherSlot();
  DispatcherSlot(const DispatcherSlot&) = delete;
  DispatcherSlot& operator=(const DispatcherSlot&) = delete;

  // False (and d discarded) when the slot is already set.
  bool set(std::unique_ptr<Dispatcher> d);
  Dispatcher* get() const { return ptr_.load(std::memory_order_acquire); }

 private:
  std::atomic<Dispatcher*> ptr_{nullptr};
};

// The process's global slot; never destroyed.
DispatcherSlot& global_dispatcher_slot();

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

// A span that can be entered on a thread. Entering is per thread and lasts
// while the guard lives; do not keep a guard across a coroutine suspension
// (the coroutine may resume elsewhere): enter again after resuming.
class SpanGuard;
class Span {
 public:
  Span(std::string_view name, std::initializer_list<Field> fields = {});
  [[nodiscard]] SpanGuard enter() const;
  const SpanData& data() const { return *data_; }

 private:
  std::shared_ptr<const SpanData> data_;
};

class SpanGuard {
 public:
  explicit SpanGuard(std::shared_ptr<const SpanData> d);
  ~SpanGuard();
  SpanGuard(SpanGuard&& o) noexcept : data_(std::move(o.data_)) {}
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  SpanGuard& operator=(SpanGuard&&) = delete;

 private:
  std::shared_ptr<const SpanData> data_;
};

// A span entered for the life of this object.
class ScopedSpan {
 public:
  explicit ScopedSpan(std::string_view name, std::initializer_list<Field> fields = {})
      : span_(name, fields), guard_(span_.enter()) {}

 private:
  Span span_;
  SpanGuard guard_;
};

// This thread's entered spans, outermost first.
std::span<const SpanData* const> current_spans();

inline bool log_enabled(Level level, std::string_view target) {
  auto* d = current_dispatcher();
  return d && d->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});
inline void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!log_enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void log(Level level, std::string_view target, std::initializer_list<Field> fields, fmt::format_string<A...> f,
         A&&... args) {
  if (!log_enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<A>(args)...), fields);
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

// The same with fields (written after the message as name=value).
template <class... A>
void log_error(std::string_view target, std::initializer_list<Field> fields, fmt::format_string<A...> f, A&&... a) {
  log(Level::Error, target, fields, f, std::forward<A>(a)...);
}
template <class... A>
void log_warn(std::string_view target, std::initializer_list<Field> fields, fmt::format_string<A...> f, A&&... a) {
  log(Level::Warn, target, fields, f, std::forward<A>(a)...);
}
template <class... A>
void log_info(std::string_view target, std::initializer_list<Field> fields, fmt::format_string<A...> f, A&&... a) {
  log(Level::Info, target, fields, f, std::forward<A>(a)...);
}
template <class... A>
void log_debug(std::string_view target, std::initializer_list<Field> fields, fmt::format_string<A...> f, A&&... a) {
  log(Level::Debug, target, fields, f, std::forward<A>(a)...);
}
template <class... A>
void log_trace(std::string_view target, std::initializer_list<Field> fields, fmt::format_string<A...> f, A&&... a) {
  log(Level::Trace, target, fields, f, std::forward<A>(a)...);
}

}  // namespace qel::observe
