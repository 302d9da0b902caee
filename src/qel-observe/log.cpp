#include "qel-observe/log.hpp"

#include <atomic>

namespace qel::observe {
namespace {
std::atomic<Dispatcher*> g_global{nullptr};
thread_local Dispatcher* t_scoped = nullptr;
}  // namespace

bool set_global_dispatcher(std::unique_ptr<Dispatcher> d) {
  Dispatcher* expected = nullptr;
  if (!g_global.compare_exchange_strong(expected, d.get())) return false;
  d.release();  // lives for the rest of the process
  return true;
}

Dispatcher* current_dispatcher() {
  if (t_scoped) return t_scoped;
  return g_global.load(std::memory_order_acquire);
}

ScopedDispatcher::ScopedDispatcher(Dispatcher& d) : previous_(t_scoped) { t_scoped = &d; }
ScopedDispatcher::~ScopedDispatcher() { t_scoped = previous_; }

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (auto* d = current_dispatcher()) d->event(Event{level, target, message, fields});
}

}  // namespace qel::observe
