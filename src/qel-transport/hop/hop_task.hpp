#pragma once
// The task that moves a QUIC path between the node's hop ports on a random
// schedule. It holds only a weak reference to its socket and ends when the
// socket goes or the ranges are found empty.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/task.hpp"
#include "qel-transport/hop/hop_socket.hpp"

namespace qel::transport {

boost::asio::awaitable<void> port_hop_task(std::weak_ptr<HopSocket> socket, core::Notify wake, HopSchedule schedule,
                                           core::Clock& clock);

}  // namespace qel::transport
