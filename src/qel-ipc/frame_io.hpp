#pragma once
// Frames on one connection of the service socket: reading a request with
// the 10-second limit that starts at a frame's first byte (the wait for
// that byte has none), and writing a message within 10 seconds. The two
// halves are separate descriptors of one socket, so the reading task and
// the writing task never share an object.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "qel-ipc/frame.hpp"
#include "qel-core/async/clock.hpp"

namespace qel::ipc {

using Socket = boost::asio::local::stream_protocol::socket;

inline constexpr std::chrono::seconds kFrameDeadline{10};

// The write half: a second descriptor of the same socket.
Result<Socket> duplicate_for_writing(Socket& socket);

// A request; nothing when the stream ended cleanly before a frame began;
// an error of a FrameFault kind otherwise.
boost::asio::awaitable<Result<std::optional<records::Request>>> read_request(Socket& reader, core::Clock& clock,
                                                                             std::size_t limit = kRequestLimit);

// Encodes, checks the size (nothing written when over) and writes the frame.
boost::asio::awaitable<Result<void>> write_message(Socket& writer, const records::Message& message, core::Clock& clock,
                                                   std::size_t limit = kMessageLimit);
// Writes prepared frame bytes within the deadline.
boost::asio::awaitable<Result<void>> write_frame(Socket& writer, std::string_view frame, core::Clock& clock);

}  // namespace qel::ipc
