/*
 * Turns the kinds of request the window makes into coroutines that give each caller what it can
 * use: a result, a status, a log entry or plain text. Some work on a client that is already
 * connected; releasing the kill switch and fetching the log take the link and go through
 * connect_service first. Refusals reach these functions as errors, because IpcClient::request has
 * already converted them.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/link/requests.hpp"

#include <fmt/format.h>

#include "qel-gui/link/errors.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui {

namespace asio = boost::asio;
using records::Message;
using records::Request;

asio::awaitable<Result<void>> request_disconnect(std::shared_ptr<IpcClient> client, std::optional<std::uint64_t> run,
                                                 bool release_kill_switch) {
  auto asking = client->request(Request{Request::Disconnect{run, release_kill_switch}});
  auto reply = co_await std::move(asking);
  // Success means the service answered without refusing; the kind of reply is not looked at, and
  // the run may still be ending.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

// Returns nothing, so a steering request that fails is logged and the loop following the run
// carries on.
asio::awaitable<void> request_steer(std::shared_ptr<IpcClient> client, std::uint64_t run, records::SteerAction action) {
  auto asking = client->request(Request{Request::Steer{run, action}});
  auto reply = co_await std::move(asking);
  if (!reply)
    observe::log_warn(kIpcTarget,
                      {observe::Field{"action", std::string(records::json::enum_name(action))},
                       observe::Field{"error", reply.error().display()}},
                      "the service could not pass the request on");
}

asio::awaitable<Result<records::Status>> request_status(std::shared_ptr<IpcClient> client) {
  auto asking = client->request(Request{Request::Status{}});
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto* status = std::get_if<Message::Status>(&reply->body);
  if (!status) co_return std::unexpected(unexpected_answer(*reply));
  records::Status out = static_cast<const records::Status&>(*status);
  // Published before it is returned, so the window's watchers get the same status as the caller.
  client->watches().status.send(out);
  co_return out;
}

asio::awaitable<void> release_kill_switch_task(ClientShared link) {
  auto connecting = link.connect_service();
  auto client = co_await std::move(connecting);
  Result<void> done;
  if (!client) {
    done = std::unexpected(std::move(client.error()));
  } else {
    auto asking = (*client)->request(Request{Request::ReleaseKillSwitch{}});
    auto reply = co_await std::move(asking);
    if (!reply) {
      done = std::unexpected(std::move(reply.error()));
    } else {
      // The window's status then says the kill switch let go (a refusal
      // brings its own).
      auto refreshing = request_status(*client);
      (void)co_await std::move(refreshing);
    }
  }
  // Only connecting and the release itself count here. The status refresh is left out, so its
  // failure is not reported as a failed release.
  if (!done)
    observe::log_warn("qel_gui", {observe::Field{"error", done.error().display()}},
                      "the kill switch could not be released");
}

// Always gives text: failures are worded as a sentence in place of the log, so the caller has no
// error to handle. Lines are joined by newlines with none at the end, and a log without lines
// gives an empty string.
asio::awaitable<std::string> service_log_text(ClientShared link) {
  auto connecting = link.connect_service();
  auto client = co_await std::move(connecting);
  if (!client) co_return fmt::format("the service could not be reached: {}", client.error().text());
  auto asking = (*client)->request(Request{Request::Logs{}});
  auto reply = co_await std::move(asking);
  if (!reply) co_return fmt::format("the service's log could not be read: {}", reply.error().display());
  auto* logs = std::get_if<Message::Logs>(&reply->body);
  if (!logs) co_return fmt::format("the service's log could not be read: {}", unexpected_answer(*reply).display());
  co_return fmt::format("{}", fmt::join(logs->lines, "\n"));
}

}  // namespace qel::gui
