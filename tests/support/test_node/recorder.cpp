/*
 * Keeps one record per accepted connection behind a mutex, so that the node's thread can write
 * while tests read copies or wait. The node adds a record, keeps the returned index and passes it
 * to later updates; each change wakes the waiters, which test their condition again under the same
 * lock.
 */
#include "test_node/recorder.hpp"

namespace qel::testnode {

std::optional<std::string> ConnectRequest::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

std::optional<std::uint32_t> Http2SettingsFrame::value(std::uint16_t id) const {
  for (const auto& [key, value] : entries)
    if (key == id) return value;
  return std::nullopt;
}

Recording Recorder::snapshot() const {
  std::lock_guard lock(mutex_);
  return recording_;
}

std::optional<ConnectionRecord> Recorder::connection(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= recording_.connections.size()) return std::nullopt;
  return recording_.connections[index];
}

std::size_t Recorder::connection_count() const {
  std::lock_guard lock(mutex_);
  return recording_.connections.size();
}

bool Recorder::wait_until(const std::function<bool(const Recording&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pred(recording_); });
}

bool Recorder::wait_for_connection(std::size_t index, const std::function<bool(const ConnectionRecord&)>& pred,
                                   std::chrono::milliseconds timeout) const {
  // A missing index counts as not yet true, so a test may start waiting before the client has
  // connected.
  return wait_until(
      [&](const Recording& r) { return index < r.connections.size() && pred(r.connections[index]); }, timeout);
}

std::size_t Recorder::add_connection() {
  std::size_t index;
  {
    std::lock_guard lock(mutex_);
    index = recording_.connections.size();
    recording_.connections.emplace_back().index = index;
  }
  changed_.notify_all();
  return index;
}

// The change runs under the lock, so it must not call back into the recorder. An index without a
// record is ignored, and nobody is woken.
void Recorder::update(std::size_t index, const std::function<void(ConnectionRecord&)>& change) {
  {
    std::lock_guard lock(mutex_);
    if (index >= recording_.connections.size()) return;
    change(recording_.connections[index]);
  }
  // Notified after the lock is released, so that a woken waiter can take it at once.
  changed_.notify_all();
}

void Recorder::clear() {
  {
    std::lock_guard lock(mutex_);
    recording_ = {};
  }
  changed_.notify_all();
}

}  // namespace qel::testnode
