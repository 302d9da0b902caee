#pragma once
// The one-reply requests the window makes of the service.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-gui/link/client_shared.hpp"

namespace qel::gui {

// Any reply but a refusal counts as done.
boost::asio::awaitable<Result<void>> request_disconnect(std::shared_ptr<IpcClient> client,
                                                        std::optional<std::uint64_t> run, bool release_kill_switch);
// A failure is only logged.
boost::asio::awaitable<void> request_steer(std::shared_ptr<IpcClient> client, std::uint64_t run,
                                           records::SteerAction action);
// The status, also published as the link's latest.
boost::asio::awaitable<Result<records::Status>> request_status(std::shared_ptr<IpcClient> client);
// One attempt; a failure is only logged.
boost::asio::awaitable<void> release_kill_switch_task(ClientShared link);
// The service's log as the diagnostics package stores it, or why not.
boost::asio::awaitable<std::string> service_log_text(ClientShared link);

}  // namespace qel::gui
