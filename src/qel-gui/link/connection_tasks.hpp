#pragma once
// The three tasks that bring the window from a decision to a followed run:
// a new connection (clearing another one out of the way when the service
// is busy), a prepared request such as a hold, and a run the service
// already has.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel-records/request.hpp"
#include "qel-gui/link/follow.hpp"

namespace qel::gui {

inline constexpr std::chrono::seconds kConnectWait{5};
inline constexpr std::chrono::seconds kPreparedWait{15};
inline constexpr std::chrono::seconds kClearDeadline{15};

struct TaskContext {
  ClientShared link;
  CardStatus card;
  StopHandle stop;
  std::shared_ptr<SessionHolder> session;
  core::RandomSource* random = &core::system_random();
};

boost::asio::awaitable<Result<void>> connection_supervisor(TaskContext ctx, records::Connect connect);
boost::asio::awaitable<Result<void>> send_prepared_request(TaskContext ctx, records::Request request);
boost::asio::awaitable<Result<void>> follow_connection_task(TaskContext ctx, std::uint64_t run);

}  // namespace qel::gui
