#pragma once
// The window's handle on the service link: the endpoint, the watches every
// connection through it shares, and at most one live client, opened again
// on demand after the last one died.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/clock.hpp"
#include "qel-gui/link/async_lock.hpp"
#include "qel-gui/link/ipc_client.hpp"
#include "qel-gui/link/watches.hpp"

namespace qel::gui {

class ClientShared {
 public:
  ClientShared(std::string endpoint, LogSink log_sink, core::Clock& clock = core::system_clock());

  const std::string& endpoint() const { return endpoint_; }
  const std::shared_ptr<LinkWatches>& watches() const { return watches_; }
  core::Clock& clock() const { return *clock_; }

  // The live client, connecting when there is none; one connect at a time.
  boost::asio::awaitable<Result<std::shared_ptr<IpcClient>>> connect_service() const;
  // connect_service, tried again every 500 ms while the service does not
  // answer and less than limit has passed.
  boost::asio::awaitable<Result<std::shared_ptr<IpcClient>>> await_service(core::Clock::Duration limit) const;

  std::optional<records::Status> borrow_run_snapshot() const;
  // The latest status while a client is connected: with its version, and
  // whether it lists a run this window is not done with. None while no
  // client is, or while someone holds the client slot.
  struct LiveStatus {
    records::Status status;
    std::uint64_t version = 0;
    bool live_run = false;
  };
  std::optional<LiveStatus> live_status() const;
  // The latest status when it lists a run this window is not done with;
  // gives up at once while someone holds the client slot.
  std::optional<records::Status> connection_state_snapshot() const;

 private:
  struct Slot {
    AsyncLock lock;
    std::shared_ptr<IpcClient> client;
  };
  std::string endpoint_;
  std::shared_ptr<LinkWatches> watches_;
  std::shared_ptr<Slot> slot_;
  core::Clock* clock_;
};

}  // namespace qel::gui
