#pragma once
// One greeted connection to the service's socket, worked by two tasks: the
// only writer, which writes queued requests in order, and the only reader,
// which hands each reply to the oldest waiting request and applies what the
// service sends by itself to the shared watches. Requests carry no id:
// replies match by order.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qel-records/message.hpp"
#include "qel-records/request.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/completion.hpp"
#include "qel-core/async/queue.hpp"
#include "qel-core/error.hpp"
#include "qel-gui/link/watches.hpp"

namespace qel::gui {

inline constexpr std::uint32_t kProtocol = 1;
inline constexpr std::string_view kDesktopVersion = "0.1.84";
inline constexpr std::chrono::seconds kConnectLimit{4};
inline constexpr std::chrono::milliseconds kBusyPause{50};
inline constexpr std::chrono::seconds kReplyDeadline{20};
inline constexpr std::chrono::milliseconds kAwaitPause{500};
inline constexpr std::size_t kRequestQueue = 64;
inline constexpr std::string_view kIpcTarget = "qel_client::ipc";

// The reply of one request; a slot dropped without one tells the requester
// that the connection ended.
class ReplySlot {
 public:
  ReplySlot() : done_(std::make_shared<core::detail::Completion<records::Message>>()) {}
  ReplySlot(ReplySlot&&) noexcept = default;
  ReplySlot& operator=(ReplySlot&&) noexcept = default;
  ~ReplySlot();
  void fulfil(records::Message m) { done_->set(std::move(m)); }
  std::shared_ptr<core::detail::Completion<records::Message>> completion() const { return done_; }

 private:
  std::shared_ptr<core::detail::Completion<records::Message>> done_;
};

struct QueuedRequest {
  records::Request request;
  ReplySlot slot;
};

// Slots of requests written and not answered yet, oldest first.
struct PendingReplies {
  std::mutex mu;
  std::deque<ReplySlot> slots;
};

class IpcClient {
 public:
  // Opens, checks and greets the socket within 4 s and starts both tasks on
  // the current executor. Failures carry a ServiceError.
  static boost::asio::awaitable<Result<std::shared_ptr<IpcClient>>> connect(std::string endpoint,
                                                                           std::shared_ptr<LinkWatches> watches,
                                                                           core::Clock& clock);

  // The reply to r (any kind but refused, which comes back as its error),
  // or a ServiceError lost when the connection ends or 20 s pass first.
  boost::asio::awaitable<Result<records::Message>> request(records::Request r);

  const std::string& version() const { return version_; }
  core::CancelToken token() const { return token_; }
  LinkWatches& watches() const { return *watches_; }
  RunRegistry& runs() { return runs_; }

  IpcClient(std::string version, core::QueueSender<QueuedRequest> requests, std::shared_ptr<LinkWatches> watches,
            core::Clock& clock);

 private:
  std::string version_;
  core::QueueSender<QueuedRequest> requests_;
  core::CancelToken token_;
  std::shared_ptr<LinkWatches> watches_;
  RunRegistry runs_;
  core::Clock* clock_;
};

}  // namespace qel::gui
