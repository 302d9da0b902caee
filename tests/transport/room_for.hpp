#pragma once
// Waits until the tunnel takes sends again; true once it does, for a race
// against a time-out.

#include "qel-platform/coro_warnings.hpp"

#include <boost/asio/awaitable.hpp>

#include "qel-transport/tunnel.hpp"

namespace qel::transport::testing {

inline boost::asio::awaitable<bool> room_for(Tunnel& t) {
  auto room = t.send_room();
  co_await std::move(room);
  co_return true;
}

}  // namespace qel::transport::testing
