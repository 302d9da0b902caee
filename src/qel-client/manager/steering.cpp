/*
 * Turns each steer request into an increment of a counter that running sessions watch. Both
 * bumping and subscribing go through sender(), so they agree on the channel for an action.
 */
#include "qel-client/manager/steering.hpp"

namespace qel::client {

// Only the sender of each pair is kept; readers get their receivers later from subscribe().
SteerChannels::SteerChannels()
    : other_transport_(core::make_watch<std::uint64_t>(0).first),
      reconnect_(core::make_watch<std::uint64_t>(0).first),
      route_sync_(core::make_watch<std::uint64_t>(0).first),
      release_dns_(core::make_watch<std::uint64_t>(0).first) {}

const core::WatchSender<std::uint64_t>& SteerChannels::sender(records::SteerAction a) const {
  switch (a) {
    case records::SteerAction::OtherTransport:
      return other_transport_;
    case records::SteerAction::Reconnect:
      return reconnect_;
    case records::SteerAction::RouteSync:
      return route_sync_;
    case records::SteerAction::ReleaseDns:
      return release_dns_;
  }
  // Reached only by a value outside the four enumerators, which then counts as a reconnect.
  return reconnect_;
}

void SteerChannels::bump(records::SteerAction a) {
  // The senders share state with their copies; modifying through a copy
  // reaches every receiver.
  auto tx = sender(a);
  tx.modify([](std::uint64_t& v) { ++v; });
}

std::uint64_t SteerChannels::value(records::SteerAction a) const { return sender(a).get(); }

core::WatchReceiver<std::uint64_t> SteerChannels::subscribe(records::SteerAction a) const {
  return sender(a).subscribe();
}

}  // namespace qel::client
