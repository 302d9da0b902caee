#pragma once
// One extra connection to the node of an established path: it connects and
// authenticates like the main path, must land in the main path's session,
// then offers its tunnel to the uplink through the path set, runs its own
// downlink task and probes, and reconnects with back-off until its token
// is cancelled.

#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/cancel.hpp"

namespace qel::client {

struct SessionRecord;

// Runs until `token` is cancelled. `conn` is the connection's number in the
// path set; `session_id` is the main path's node-session identifier. Reads
// the record's settings only; writes only its path set.
boost::asio::awaitable<void> bonded_connection(std::shared_ptr<SessionRecord> session, std::uint64_t conn,
                                               core::CancelToken token, std::array<std::uint8_t, 16> session_id);

}  // namespace qel::client
