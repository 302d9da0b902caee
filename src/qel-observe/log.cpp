#include "qel-observe/log.hpp"

#include <algorithm>

namespace qel::observe {
namespace {

// Constant-initialised and never destroyed, so events emitted from static
// initialisers or while the process exits still find a valid slot.
union GlobalSlot {
  constexpr GlobalSlot() : slot() {}
  ~GlobalSlot() {}
  DispatcherSlot slot;
};
constinit GlobalSlot g_global;

thread_local Dispatcher* t_scoped = nullptr;
thread_local std::vector<const SpanData*> t_spans;

}  // namespace

DispatcherSlot::~DispatcherSlot() { delete ptr_.load(std::memory_order_acquire); }

bool DispatcherSlot::set(std::unique_ptr<Dispatcher> d) {
  Dispatcher* expected = nullptr;
  if (!ptr_.compare_exchange_strong(expected, d.get(), std::memory_order_acq_rel)) return false;
  d.release();  // owned by the slot from now on
  return true;
}

DispatcherSlot& global_dispatcher_slot() { return g_global.slot; }

bool set_global_dispatcher(std::unique_ptr<Dispatcher> d) { return g_global.slot.set(std::move(d)); }

Dispatcher* current_dispatcher() {
  if (t_scoped) return t_scoped;
  return g_global.slot.get();
}

ScopedDispatcher::ScopedDispatcher(Dispatcher& d) : previous_(t_scoped) { t_scoped = &d; }
ScopedDispatcher::~ScopedDispatcher() { t_scoped = previous_; }

Span::Span(std::string_view name, std::initializer_list<Field> fields) {
  auto d = std::make_shared<SpanData>();
  d->name = std::string(name);
  for (auto& f : fields) d->fields.emplace_back(std::string(f.name), f.value);
  data_ = std::move(d);
}

SpanGuard Span::enter() const { return SpanGuard(data_); }

SpanGuard::SpanGuard(std::shared_ptr<const SpanData> d) : data_(std::move(d)) { t_spans.push_back(data_.get()); }

SpanGuard::~SpanGuard() {
  if (!data_) return;  // moved from
  // Normally the innermost; tolerate guards ended out of order.
  auto it = std::find(t_spans.rbegin(), t_spans.rend(), data_.get());
  if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
}

std::span<const SpanData* const> current_spans() { return t_spans; }

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (auto* d = current_dispatcher()) d->event(Event{level, target, message, fields, current_spans()});
}

}  // namespace qel::observe
