#pragma once
// One window's connection: the greeting, then the request loop (one
// request at a time, one reply each), a writer task that alone writes
// after the greeting, and an event task that copies broadcasts and log
// lines into the window's bounded queue. Runs outlive the window.

#include <sys/types.h>

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qel-ipc/frame_io.hpp"
#include "qel-client/service/shared.hpp"
#include "qel-core/async/queue.hpp"

namespace qel::client::service {

boost::asio::awaitable<void> window_session(std::shared_ptr<ServiceShared> shared, ipc::Socket socket,
                                            std::optional<uid_t> uid);

// The event task: ends on the token, on a closed subscription, or when the
// window's queue is full or closed (then it cancels the token, which ends
// the whole session).
boost::asio::awaitable<void> forward_events(core::BroadcastReceiver<ServiceEvent> events,
                                            core::BroadcastReceiver<std::string> lines, core::CancelToken token,
                                            std::shared_ptr<ServiceShared> shared,
                                            core::QueueSender<records::Message> queue, std::optional<uid_t> uid);

}  // namespace qel::client::service
