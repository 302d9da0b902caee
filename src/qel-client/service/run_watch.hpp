#pragma once
// One task per run: it drives the run, tells every window each new phase,
// and at the end takes the run out of the table, forgets an account run's
// session token, lets the kill switch go when a window asked for that and
// this was the last run, and broadcasts `ended` and a fresh snapshot.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel-client/service/shared.hpp"

namespace qel::client::service {

boost::asio::awaitable<void> watch_run(std::shared_ptr<ServiceShared> shared, std::uint64_t id,
                                       records::StatusTx status, boost::asio::awaitable<Result<void>> run);

// Starts watch_run as a detached task.
void spawn_run(const std::shared_ptr<ServiceShared>& shared, std::uint64_t id, records::StatusTx status,
               boost::asio::awaitable<Result<void>> run);

}  // namespace qel::client::service
