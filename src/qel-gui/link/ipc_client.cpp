/*
 * Connects to the service, exchanges greetings, and then splits the socket between a writing and a
 * reading task. A request travels through the queue with its ReplySlot; the writer moves the slot
 * to PendingReplies, and the reader fulfils the oldest slot with the next reply. One cancel token
 * ties it together: either task cancels it on leaving, and so does a request that times out. The
 * reader then drops the slots still pending, which wakes their requesters with an error.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/link/ipc_client.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qel-ipc/frame.hpp"
#include "qel-ipc/frame_io.hpp"
#include "qel-core/async/race.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-gui/link/endpoint.hpp"
#include "qel-gui/link/errors.hpp"
#include "qel-gui/link/frames.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui {

namespace asio = boost::asio;
using ipc::Socket;
using records::Message;
using records::Request;
using records::ServiceCode;
using error_code = boost::system::error_code;

// A moved-from slot holds a null pointer and reports nothing, so only the final owner speaks. A
// fulfilled slot also gets here with done_ set, so this relies on Completion keeping its first
// result.
ReplySlot::~ReplySlot() {
  if (done_) done_->set(std::unexpected(service_lost()));
}

IpcClient::IpcClient(std::string version, core::QueueSender<QueuedRequest> requests,
                     std::shared_ptr<LinkWatches> watches, core::Clock& clock)
    : version_(std::move(version)), requests_(std::move(requests)), watches_(std::move(watches)), clock_(&clock) {}

namespace {

Error does_not_answer(std::string_view endpoint, std::string_view why) {
  return records::service_error(ServiceCode::Unavailable,
                                fmt::format("the service at {} does not answer: {}", endpoint, why));
}
Error refused_by(std::string_view endpoint, std::string_view why) {
  return records::service_error(ServiceCode::Denied, fmt::format("the service at {} refused: {}", endpoint, why));
}

struct Opened {
  Socket socket;
  std::optional<Message> reply;  // none: closed before a frame
};

// Steps of the greeting that run under the 4 s limit.
asio::awaitable<Result<std::unique_ptr<Opened>>> open_and_greet(std::string endpoint, core::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  // Start of the busy retries, which are bounded by the same 4 s as the whole greeting.
  const auto first = clock.now();
  Socket socket(ex);
  for (;;) {
    // Each attempt gets a new socket, since the state of one whose connect failed is not
    // specified.
    socket = Socket(ex);
    auto connecting = socket.async_connect(asio::local::stream_protocol::endpoint(endpoint),
                                           asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(connecting);
    if (!ec) break;
    const bool busy = ec == asio::error::try_again || ec == asio::error::would_block;
    // The listener's backlog may be full for a moment. At one try per 50 ms this allows about 80
    // attempts in 4 s; any other error ends the greeting at once.
    if (busy && clock.now() - first < kConnectLimit) {
      auto pause = core::sleep_for(clock, kBusyPause);
      co_await std::move(pause);
      continue;
    }
    if (ec == asio::error::access_denied || ec == asio::error::no_permission)
      co_return std::unexpected(refused_by(endpoint, ec.message()));
    co_return std::unexpected(does_not_answer(endpoint, ec.message()));
  }
  // At the default endpoint the peer's user id, as reported by the kernel, must pass
  // served_by_system before the hello is sent. If the id cannot be read, the connection is refused
  // as well.
  if (is_default_endpoint(endpoint)) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        !served_by_system(cred.uid))
      co_return std::unexpected(refused_by(endpoint, "the pipe is not served by a system service"));
  }
  auto hello = request_frame(Request{Request::Hello{kProtocol, std::string(kDesktopVersion)}});
  if (!hello) co_return std::unexpected(does_not_answer(endpoint, hello.error().display()));
  auto writing = ipc::write_frame(socket, *hello, clock);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(does_not_answer(endpoint, written.error().display()));
  auto reading = read_message_frame(socket, clock, ipc::kMessageLimit);
  // Read directly, before the reading task exists, so the greeting's answer needs no slot. An end
  // of stream comes through as an empty reply, which connect turns into an error.
  auto reply = co_await std::move(reading);
  if (!reply) co_return std::unexpected(does_not_answer(endpoint, reply.error().display()));
  co_return std::make_unique<Opened>(Opened{std::move(socket), std::move(*reply)});
}

asio::awaitable<void> write_frames(Socket writer, core::QueueReceiver<QueuedRequest> queue,
                                   std::shared_ptr<PendingReplies> pending, core::CancelToken token,
                                   core::Clock& clock) {
  for (;;) {
    auto next = queue.recv();
    auto until = core::until_cancelled(token, std::move(next));
    auto got = co_await std::move(until);
    // The outer value is missing when the token was cancelled, the inner one when the queue
    // closed. The client holds the sender, so dropping the last client ends this task, whose
    // cancel below then ends the reader.
    if (!got || !*got) break;
    QueuedRequest entry = std::move(**got);
    {
      // The slot must be pending before any byte goes out: the reply can arrive before the write
      // resumes here, and the reader would find no slot for it and close the connection.
      std::lock_guard lock(pending->mu);
      pending->slots.push_back(std::move(entry.slot));
    }
    auto frame = request_frame(entry.request);
    Result<void> written;
    // A request over the limit ends the connection like a failed write. Its slot is already
    // pending and would never be answered, so carrying on would hand it the reply meant for the
    // next request.
    if (!frame) {
      written = std::unexpected(std::move(frame.error()));
    } else {
      auto writing = ipc::write_frame(writer, *frame, clock);
      written = co_await std::move(writing);
    }
    if (!written) {
      observe::log_debug(kIpcTarget, {observe::Field{"error", written.error().display()}},
                         "writing to the service failed");
      break;
    }
  }
  token.cancel();
}

// Separates answers from messages the service sends by itself. A kind put on the wrong side would
// take or miss a slot and shift each later reply to the wrong request.
bool is_reply(const Message& m) {
  using M = Message;
  return std::holds_alternative<M::Hello>(m.body) || std::holds_alternative<M::Done>(m.body) ||
         std::holds_alternative<M::Started>(m.body) || std::holds_alternative<M::Refused>(m.body) ||
         std::holds_alternative<M::Logs>(m.body) || std::holds_alternative<M::Status>(m.body);
}

asio::awaitable<void> read_frames(Socket reader, std::shared_ptr<PendingReplies> pending,
                                  std::weak_ptr<IpcClient> weak, std::shared_ptr<LinkWatches> watches,
                                  core::CancelToken token, core::Clock& clock) {
  for (;;) {
    // Only a weak pointer is held, so this task does not keep the client alive; the client is
    // locked just while a pushed message is applied.
    if (weak.expired()) break;
    // Apart, as in connect: the frame's own deadline must not decide this race.
    auto ex = core::detail::plain_executor(co_await asio::this_coro::executor);
    auto reading = asio::co_spawn(ex, read_message_frame(reader, clock, ipc::kMessageLimit), asio::use_awaitable);
    auto until = core::until_cancelled(token, std::move(reading));
    auto got = co_await std::move(until);
    if (!got) break;
    if (!*got) {
      observe::log_warn(kIpcTarget, {observe::Field{"error", got->error().display()}},
                        "the service sent what cannot be read");
      break;
    }
    if (!**got) break;  // closed between frames
    Message message = std::move(***got);
    if (is_reply(message)) {
      std::optional<ReplySlot> slot;
      {
        // The lock covers only the queue, so the requester is woken by fulfil after it is
        // released.
        std::lock_guard lock(pending->mu);
        if (!pending->slots.empty()) {
          slot.emplace(std::move(pending->slots.front()));
          pending->slots.pop_front();
        }
      }
      // With no request waiting, the order that matches replies can no longer be relied on, so the
      // connection ends.
      if (!slot) {
        observe::log_warn(kIpcTarget, "the service replied to nothing asked");
        break;
      }
      slot->fulfil(std::move(message));
      continue;
    }
    auto client = weak.lock();
    if (!client) break;
    apply_message(client->watches(), client->runs(), std::move(message));
  }
  // Before the token: a new connection, and its traffic, can only follow it.
  watches->traffic_known.store(false);
  token.cancel();
  // Swapped out under the lock but destroyed after it, so the destructors that wake the requesters
  // run without the mutex held.
  std::deque<ReplySlot> dropped;
  {
    std::lock_guard lock(pending->mu);
    dropped.swap(pending->slots);
  }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<IpcClient>>> IpcClient::connect(std::string endpoint,
                                                                     std::shared_ptr<LinkWatches> watches,
                                                                     core::Clock& clock) {
  // The greeting runs apart: the time-outs of its own steps must not
  // decide the 4 s race around all of them.
  auto ex = core::detail::plain_executor(co_await asio::this_coro::executor);
  auto greeting = asio::co_spawn(ex, open_and_greet(endpoint, clock), asio::use_awaitable);
  auto timed = core::with_timeout(clock, kConnectLimit, std::move(greeting));
  auto outcome = co_await std::move(timed);
  if (!outcome) co_return std::unexpected(does_not_answer(endpoint, "timed out"));
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  // Three layers come off here: the time-out's, the Result and the unique_ptr. The two checks
  // above cover the first two.
  Opened opened = std::move(***outcome);
  if (!opened.reply) co_return std::unexpected(does_not_answer(endpoint, "the service closed the connection"));
  Message& reply = *opened.reply;
  // The service's own code is kept when the root error has one; otherwise the refusal counts as
  // Denied. A chain of "a" and "b" becomes the text "a: b".
  if (auto* refused = std::get_if<Message::Refused>(&reply.body)) {
    const auto& chain = refused->error.chain;
    std::string text = fmt::format("{}", fmt::join(chain, ": "));
    auto* service = std::get_if<records::ErrorRoot::Service>(&refused->error.root.body);
    co_return std::unexpected(records::service_error(service ? service->code : ServiceCode::Denied, std::move(text)));
  }
  auto* hello = std::get_if<Message::Hello>(&reply.body);
  if (!hello) co_return std::unexpected(does_not_answer(endpoint, "the service closed the connection"));
  // The versions must be equal; there is no falling back to an older protocol.
  if (hello->protocol != kProtocol)
    co_return std::unexpected(records::service_error(
        ServiceCode::Mismatch,
        fmt::format("the service {} speaks protocol {}, this program {}", hello->version, hello->protocol, kProtocol)));
  // The hello carries the service's status, so watchers have one without a separate request.
  watches->status.send(hello->status);

  // Gives each task a Socket of its own, so neither depends on how long the other lives.
  auto writer = ipc::duplicate_for_writing(opened.socket);
  if (!writer) co_return std::unexpected(does_not_answer(endpoint, writer.error().display()));
  auto [tx, rx] = core::make_queue<QueuedRequest>(kRequestQueue);
  auto client = std::make_shared<IpcClient>(hello->version, std::move(tx), watches, clock);
  auto pending = std::make_shared<PendingReplies>();
  core::spawn(ex, write_frames(std::move(*writer), std::move(rx), pending, client->token_, clock));
  // The client converts to a weak pointer here, which leaves the caller's shared pointer in charge
  // of its lifetime.
  core::spawn(ex, read_frames(std::move(opened.socket), pending, client, std::move(watches), client->token_, clock));
  co_return client;
}

asio::awaitable<Result<Message>> IpcClient::request(Request r) {
  QueuedRequest entry{std::move(r), ReplySlot{}};
  // Taken before the entry moves into the queue, because the slot goes with it.
  auto reply = entry.slot.completion();
  auto queueing = requests_.send(std::move(entry));
  bool queued = co_await std::move(queueing);
  if (!queued) co_return std::unexpected(service_lost());
  auto taking = core::detail::Completion<Message>::take(reply);
  // The 20 s start once the entry is queued, so they include the time spent behind earlier
  // requests.
  auto timed = core::with_timeout(*clock_, kReplyDeadline, std::move(taking));
  auto got = co_await std::move(timed);
  if (!got) {
    // A missing reply ends the whole connection, not just this request: both tasks stop, and the
    // other pending requests fail as lost too.
    token_.cancel();
    co_return std::unexpected(service_lost());
  }
  // The slot was dropped unanswered, and the error is the one its destructor set.
  if (!*got) co_return std::unexpected(std::move(got->error()));
  Message m = std::move(**got);
  if (auto* refused = std::get_if<Message::Refused>(&m.body)) co_return std::unexpected(error_from_wire(refused->error));
  co_return m;
}

}  // namespace qel::gui
