/*
 * Serves one window from greeting to teardown. window_session reads requests and hands each to
 * dispatch, whose replies go into a bounded queue; forward_events feeds the same queue with
 * broadcasts and log lines, and forward_messages drains it to the socket. The three share a cancel
 * token: a failed write or an overfull queue cancels it, which wakes the request loop from its
 * read. The writer itself does not watch the token, so messages already queued can still go out
 * during teardown.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/service/window_session.hpp"

#include "qel-client/service/constants.hpp"
#include "qel-client/service/handlers.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/log.hpp"

namespace qel::client::service {

namespace asio = boost::asio;
using observe::Field;

namespace {

std::vector<Field> who_fields(const std::optional<uid_t>& uid) {
  std::vector<Field> f{Field{"who", std::string(kWho)}};
  f.push_back(Field{"uid", uid ? std::to_string(*uid) : std::string("unknown")});
  return f;
}

void log_who(observe::Level level, const std::optional<uid_t>& uid, std::string_view message,
             std::vector<Field> more = {}) {
  auto fields = who_fields(uid);
  for (auto& m : more) fields.push_back(std::move(m));
  if (observe::log_enabled(level, kTarget)) observe::emit(level, kTarget, message, fields);
}

asio::awaitable<void> forward_messages(core::QueueReceiver<records::Message> queue, ipc::Socket writer,
                                       core::CancelToken token, core::Clock& clock) {
  while (true) {
    auto next = queue.recv();
    auto m = co_await std::move(next);
    if (!m) break;
    auto w = ipc::write_message(writer, *m, clock);
    auto r = co_await std::move(w);
    if (!r) break;
  }
  // Reached on a failed write as well as at the queue's end; without the cancel the request loop
  // would go on reading for a window that gets no more answers.
  token.cancel();
  boost::system::error_code ec;
  // The writer is a second handle on the connection, so closing it alone would not end the stream
  // while the reading handle is open. The shutdown does, and its error is ignored because the peer
  // may already be gone.
  writer.shutdown(asio::socket_base::shutdown_send, ec);
}

// Never waits: a full queue and a closed one both give false.
bool queue_now(core::QueueSender<records::Message>& queue, records::Message m) {
  return queue.try_send(std::move(m)) == core::TrySend::sent;
}

// The reply of a release that was due now: done, or the failure and the
// status that follows it.
asio::awaitable<std::vector<records::Message>> release_reply(std::shared_ptr<ServiceShared> shared) {
  auto rel = release_kill_switch(shared->system);
  auto r = co_await std::move(rel);
  std::vector<records::Message> out;
  if (r) {
    out.push_back(records::Message{records::Message::Done{}});
    co_return out;
  }
  // The refusal comes first and the snapshot second, so a failed release can yield two messages.
  // If the status cannot be read either, the refusal goes alone.
  out.push_back(records::Message{records::Message::Refused{records::WireError::from_error(r.error())}});
  auto st = service_status(shared);
  auto status = co_await std::move(st);
  if (status) out.push_back(records::Message{records::Message::Snapshot{std::move(*status)}});
  co_return out;
}

// Gives the replies in the order they are to be sent. Refusals are ordinary replies here: none of
// them ends the session, not even the one for a second greeting.
asio::awaitable<std::vector<records::Message>> dispatch(std::shared_ptr<ServiceShared> shared, records::Request request,
                                                        std::optional<uid_t> uid) {
  std::vector<records::Message> out;
  auto one = [&](records::Message m) { out.push_back(std::move(m)); };
  if (std::holds_alternative<records::Request::Hello>(request.body)) {
    one(records::Message{records::Message::Refused{service_refusal(records::ServiceCode::Invalid, "greeted twice")}});
  } else if (auto* c = std::get_if<records::Request::Connect>(&request.body)) {
    auto r = handle_connect(shared, std::move(*c), uid);
    one(r ? records::Message{records::Message::Started{*r}}
          : records::Message{records::Message::Refused{std::move(r.error())}});
  } else if (auto* h = std::get_if<records::Request::Hold>(&request.body)) {
    one(records::Message{records::Message::Started{
        handle_hold(shared, records::HoldCause{records::HoldCause::Failed{std::move(h->cause)}})}});
  } else if (auto* d = std::get_if<records::Request::Disconnect>(&request.body)) {
    // True means the kill switch is to be released now, so the reply waits for that release and
    // carries its outcome. Otherwise the disconnect is answered with Done at once.
    if (handle_disconnect(*shared, *d)) {
      auto rel = release_reply(shared);
      out = co_await std::move(rel);
      co_return out;
    }
    one(records::Message{records::Message::Done{}});
  } else if (auto* s = std::get_if<records::Request::Steer>(&request.body)) {
    auto r = handle_steer(*shared, s->run, s->action);
    one(r ? records::Message{records::Message::Done{}}
          : records::Message{records::Message::Refused{std::move(r.error())}});
  } else if (auto* t = std::get_if<records::Request::Session>(&request.body)) {
    handle_session(*shared, t->token, uid);
    one(records::Message{records::Message::Done{}});
  } else if (std::holds_alternative<records::Request::ReleaseKillSwitch>(request.body)) {
    stop_hold_runs(*shared);
    auto rel = release_reply(shared);
    out = co_await std::move(rel);
  } else if (std::holds_alternative<records::Request::Logs>(request.body)) {
    one(records::Message{records::Message::Logs{shared->logs.recent_lines()}});
  } else {
    // Whatever no branch above matched is answered as a status request; a new request kind needs
    // its own branch before this one.
    auto st = service_status(shared);
    auto status = co_await std::move(st);
    one(status ? records::Message{records::Message::Status{std::move(*status)}}
               : records::Message{records::Message::Refused{records::WireError::from_error(status.error())}});
  }
  co_return out;
}

}  // namespace

asio::awaitable<void> forward_events(core::BroadcastReceiver<ServiceEvent> events,
                                     core::BroadcastReceiver<std::string> lines, core::CancelToken token,
                                     std::shared_ptr<ServiceShared> shared, core::QueueSender<records::Message> queue,
                                     std::optional<uid_t> uid) {
  while (true) {
    auto next_event = events.recv();
    auto next_line = lines.recv();
    auto either = core::race(std::move(next_event), std::move(next_line));
    auto got = core::until_cancelled(token, std::move(either));
    auto r = co_await std::move(got);
    if (!r) co_return;
    std::optional<records::Message> m;
    if (r->index() == 0) {
      auto& ev = std::get<0>(*r);
      if (auto* e = std::get_if<0>(&ev)) {
        // An event for uid 1000 is skipped by a window of uid 1001, and also by one whose uid is
        // unknown.
        if (e->only_uid && (!uid || *uid != *e->only_uid)) continue;
        m = std::move(e->message);
      } else if (std::holds_alternative<core::BroadcastLagged>(ev)) {
        // Missed events cannot be replayed, so a full snapshot stands in for them. Missed log
        // lines, further down, are simply skipped.
        auto st = service_status(shared);
        auto status = co_await std::move(st);
        if (!status) continue;
        m = records::Message{records::Message::Snapshot{std::move(*status)}};
      } else {
        // Ends this task alone: the token is not cancelled, so the window's requests are still
        // answered.
        co_return;
      }
    } else {
      auto& lr = std::get<1>(*r);
      if (auto* line = std::get_if<0>(&lr)) {
        m = records::Message{records::Message::Log{std::move(*line)}};
      } else if (std::holds_alternative<core::BroadcastLagged>(lr)) {
        continue;
      } else {
        co_return;
      }
    }
    // A window that reads too slowly loses its session rather than single messages, and this task
    // never blocks on it.
    if (!queue_now(queue, std::move(*m))) {
      token.cancel();
      co_return;
    }
  }
}

asio::awaitable<void> window_session(std::shared_ptr<ServiceShared> shared, ipc::Socket socket,
                                     std::optional<uid_t> uid) {
  auto& clock = shared->clock;
  auto writer = ipc::duplicate_for_writing(socket);
  if (!writer) co_return;
  auto first = ipc::read_request(socket, clock);
  auto greeted = core::with_timeout(clock, kGreetingDeadline, std::move(first));
  auto hello_read = co_await std::move(greeted);
  const records::Request::Hello* hello = nullptr;
  // Three layers are checked: the deadline was met, the read succeeded, and a request came rather
  // than the end of the stream. The pointer leads into hello_read, which must therefore outlive
  // every use of hello.
  if (hello_read && *hello_read && **hello_read) hello = std::get_if<records::Request::Hello>(&(***hello_read).body);
  if (!hello) {
    log_who(observe::Level::Warn, uid, "a program connected without greeting; dropped");
    co_return;
  }
  log_who(observe::Level::Info, uid, "a window connected",
          {Field{"window", fmt::format("\"{}\"", hello->version)}, Field{"protocol", std::to_string(hello->protocol)}});
  // Both subscriptions come before the status is read. A change made in between then reaches the
  // window as an event; the other way round it would be in neither.
  auto events = shared->events.subscribe();
  auto lines = shared->logs.subscribe();
  auto st = service_status(shared);
  auto status = co_await std::move(st);
  // Without its status the greeting would say nothing runs: refuse it.
  const records::Message hello_reply =
      status ? records::Message{records::Message::Hello{kProtocol, std::string(kVersion), std::move(*status)}}
             : records::Message{records::Message::Refused{records::WireError::from_error(status.error())}};
  auto reply = ipc::write_message(*writer, hello_reply, clock);
  auto written = co_await std::move(reply);
  // A window with another protocol still gets the greeting, with this side's protocol number in
  // it, before the session ends.
  if (!written || !status || hello->protocol != kProtocol) co_return;

  core::CancelToken token;
  auto [queue_tx, queue_rx] = core::make_queue<records::Message>(kWindowQueue);
  auto writer_task = core::spawn(shared->executor, forward_messages(std::move(queue_rx), std::move(*writer), token, clock));
  auto event_task = core::spawn(shared->executor, forward_events(std::move(events), std::move(lines), token, shared,
                                                                 queue_tx, uid));
  // The event task already has its own copy of the sender. The optional lets the teardown drop
  // this one before the function returns.
  auto queue = std::make_optional(std::move(queue_tx));
  while (true) {
    auto read = ipc::read_request(socket, clock);
    auto next = core::until_cancelled(token, std::move(read));
    auto got = co_await std::move(next);
    // Ends quietly when the token was cancelled or the window closed its side between requests; an
    // unreadable request is handled below.
    if (!got || (*got && !**got)) break;
    if (!*got) {
      auto text = (*got).error().display();
      log_who(observe::Level::Warn, uid, "a window sent what cannot be read; dropped", {Field{"error", text}});
      auto send = queue->send(records::Message{records::Message::Refused{records::WireError::from_error(Error(text))}});
      co_await std::move(send);
      break;
    }
    // Not bound to the token: a request once begun runs to its end even if the session is
    // cancelled meanwhile.
    auto handled = dispatch(shared, std::move(***got), uid);
    auto replies = co_await std::move(handled);
    bool ok = true;
    for (auto& m : replies) {
      // Unlike the event task, replies wait for room in the queue, so a burst of log lines does
      // not cost the window its answer.
      auto send = queue->send(std::move(m));
      ok = co_await std::move(send);
      if (!ok) break;
    }
    if (!ok) break;
  }
  // The order matters. The cancel ends the event task, and joining it after the reset leaves
  // neither sender holding the queue open, so the writer can drain what is left and finish. The
  // time limit covers a window that has stopped reading.
  token.cancel();
  queue.reset();
  auto events_end = event_task.join();
  co_await std::move(events_end);
  auto writer_end = core::with_timeout(clock, kWriterGrace, writer_task.join());
  co_await std::move(writer_end);
  log_who(observe::Level::Info, uid, "a window went");
}

}  // namespace qel::client::service
