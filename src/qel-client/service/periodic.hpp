#pragma once
// Once a second: the traffic counters (while a run exists, or when they
// changed) and an account run's rotated session token, the latter only to
// the windows of the user who started that run.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel-client/service/shared.hpp"

namespace qel::client::service {

// One tick's work; the state carried from tick to tick.
struct PeriodicState {
  records::Traffic last_traffic;
  struct Token {
    std::uint64_t run;
    std::optional<std::string> token;
    std::optional<uid_t> owner;
  };
  std::vector<Token> last_tokens;
};
void periodic_tick(ServiceShared& shared, PeriodicState& state);

boost::asio::awaitable<void> periodic_task(std::shared_ptr<ServiceShared> shared, core::CancelToken stop);

}  // namespace qel::client::service
