/*
 * Keeps one client connection in a slot that copies of the handle share, replacing the client once
 * its token is cancelled. connect_service does this under the slot's lock, and await_service
 * repeats it while the service is unavailable. live_status pairs the latest watched status with
 * the same slot but does not wait for the lock, and connection_state_snapshot narrows its result
 * to a live run.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/link/client_shared.hpp"

#include "qel-core/async/sleep.hpp"
#include "qel-gui/link/errors.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui {

namespace asio = boost::asio;

ClientShared::ClientShared(std::string endpoint, LogSink log_sink, core::Clock& clock)
    : endpoint_(std::move(endpoint)),
      watches_(std::make_shared<LinkWatches>(std::move(log_sink))),
      slot_(std::make_shared<Slot>()),
      clock_(&clock) {}

asio::awaitable<Result<std::shared_ptr<IpcClient>>> ClientShared::connect_service() const {
  auto slot = slot_;
  auto locking = slot->lock.lock();
  co_await std::move(locking);
  // Takes over the lock acquired above and keeps it across the connect, so a second caller waits
  // here and then finds the stored client instead of opening another.
  AsyncLockHeld held(slot->lock);
  if (slot->client && !slot->client->token().is_cancelled()) co_return slot->client;
  auto connecting = IpcClient::connect(endpoint_, watches_, *clock_);
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(std::move(client.error()));
  observe::log_info(kIpcTarget,
                    {observe::Field{"version", (*client)->version()}, observe::Field{"endpoint", endpoint_}},
                    "connected to the service");
  slot->client = *client;
  co_return std::move(*client);
}

asio::awaitable<Result<std::shared_ptr<IpcClient>>> ClientShared::await_service(core::Clock::Duration limit) const {
  const auto start = clock_->now();
  for (;;) {
    auto connecting = connect_service();
    auto client = co_await std::move(connecting);
    if (client) co_return client;
    const auto* se = find_service_error(client.error());
    if (!se || se->code != ServiceCode::Unavailable) co_return client;
    // Tested after an attempt, so even a zero limit gets one try, and the last pause and attempt
    // may run past the limit.
    if (clock_->now() - start >= limit) co_return client;
    auto pause = core::sleep_for(*clock_, kAwaitPause);
    co_await std::move(pause);
  }
}

std::optional<records::Status> ClientShared::borrow_run_snapshot() const { return watches_->status.get(); }

std::optional<ClientShared::LiveStatus> ClientShared::live_status() const {
  // The version first: a status sent meanwhile shows as a newer one later.
  const auto version = watches_->status.version();
  auto status = watches_->status.get();
  if (!status) return std::nullopt;
  if (!slot_->lock.try_lock()) return std::nullopt;
  // Made only after try_lock succeeded, because the guard unlocks on every exit.
  AsyncLockHeld held(slot_->lock);
  const auto& client = slot_->client;
  if (!client || client->token().is_cancelled()) return std::nullopt;
  // Worked out before the status is moved into the result.
  const bool live_run = client->runs().has_live_run(*status);
  return LiveStatus{std::move(*status), version, live_run};
}

std::optional<records::Status> ClientShared::connection_state_snapshot() const {
  auto live = live_status();
  if (!live || !live->live_run) return std::nullopt;
  return std::move(live->status);
}

}  // namespace qel::gui
