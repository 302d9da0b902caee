/*
 * Stores events that pass the filter as owned copies, with one mutex guarding the list so threads
 * may emit and read concurrently.
 */
#include "qel-observe/log_capture.hpp"

namespace qel::observe {

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

void CaptureDispatcher::event(const Event& e) {
  // emit() calls event() without asking enabled(), so the filter has to be applied here as well.
  if (!filter_.enabled(e.level, e.target)) return;
  // The event's views and span pointers may dangle once the call returns.
  CapturedEvent c{e.level, std::string(e.target), std::string(e.message), {}, {}};
  for (auto& f : e.fields) c.fields.emplace_back(std::string(f.name), f.value);
  for (auto* s : e.spans) c.spans.push_back(s->name);
  std::lock_guard lock(mu_);
  events_.push_back(std::move(c));
}

std::vector<CapturedEvent> CaptureDispatcher::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool CaptureDispatcher::contains(std::string_view message) const {
  std::lock_guard lock(mu_);
  for (auto& e : events_) {
    if (e.message == message) return true;
  }
  return false;
}

void CaptureDispatcher::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace qel::observe
