#pragma once
// Requests from the service to a running session: one counter per kind of
// steer request, each on its own watch channel. Bumps are counted, not
// queued: two bumps before a reader wakes are one change to it. Copies
// share the channels with the run that created them.

#include <cstdint>

#include "qel-records/request.hpp"
#include "qel-core/async/watch.hpp"

namespace qel::client {

class SteerChannels {
 public:
  SteerChannels();

  // Adds 1 to the action's counter and wakes its receivers.
  void bump(records::SteerAction a);
  std::uint64_t value(records::SteerAction a) const;
  // A receiver that counts the current value as seen.
  core::WatchReceiver<std::uint64_t> subscribe(records::SteerAction a) const;

 private:
  const core::WatchSender<std::uint64_t>& sender(records::SteerAction a) const;

  core::WatchSender<std::uint64_t> other_transport_;
  core::WatchSender<std::uint64_t> reconnect_;
  core::WatchSender<std::uint64_t> route_sync_;
  core::WatchSender<std::uint64_t> release_dns_;
};

}  // namespace qel::client
