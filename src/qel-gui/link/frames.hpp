#pragma once
// The window's side of the socket's frames: a request's frame with the
// request limit checked, and one message frame read with the 10 s limit
// that starts at its first byte.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-ipc/frame_io.hpp"
#include "qel-records/message.hpp"
#include "qel-records/request.hpp"
#include "qel-core/async/clock.hpp"

namespace qel::gui {

// Length and body; an invalid-data error when the body is over the limit.
Result<std::string> request_frame(const records::Request& request, std::size_t limit = ipc::kRequestLimit);

// A message; nothing when the stream ended before a frame began.
boost::asio::awaitable<Result<std::optional<records::Message>>> read_message_frame(ipc::Socket& reader,
                                                                                   core::Clock& clock,
                                                                                   std::size_t limit);

}  // namespace qel::gui
