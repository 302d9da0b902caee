/*
 * Builds request frames and reads message frames, each a 4-byte length followed by a body. Reading
 * waits without limit for a first byte, then gives the rest of the header and the body one shared
 * deadline. Faults come back as frame errors; a stream that ends before the first byte gives an
 * empty optional instead.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/link/frames.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel-core/async/sleep.hpp"

namespace qel::gui {

namespace asio = boost::asio;
using ipc::frame_error;
using ipc::FrameFault;

Result<std::string> request_frame(const records::Request& request, std::size_t limit) {
  std::string frame = ipc::encode_request_frame(request);
  // The limit covers the body only: a frame of 104 bytes counts as 100.
  const std::size_t body = frame.size() - 4;
  if (body > limit) return std::unexpected(frame_error(FrameFault::InvalidData, ipc::oversize_text(body, limit)));
  return frame;
}

namespace {

// Reads exactly n bytes before the deadline.
asio::awaitable<Result<void>> read_exactly(ipc::Socket& reader, core::Clock& clock, core::Clock::SteadyTime deadline,
                                           char* into, std::size_t n) {
  auto now = clock.now();
  // The deadline is a point in time, so header and body draw on the same allowance. Past this
  // check, deadline - now is above zero.
  if (now >= deadline) co_return std::unexpected(frame_error(FrameFault::TimedOut, "frame incomplete"));
  // Bytes already received need no timer: a burst of pushes reads at the
  // socket's pace rather than a timer's.
  boost::system::error_code avail_ec;
  // With n bytes already waiting, the plain read below returns without blocking the executor.
  if (reader.available(avail_ec) >= n && !avail_ec) {
    boost::system::error_code ec;
    asio::read(reader, asio::buffer(into, n), ec);
    if (ec) co_return std::unexpected(frame_error(FrameFault::Io, ec.message()));
    co_return Result<void>{};
  }
  auto reading = asio::async_read(reader, asio::buffer(into, n), asio::as_tuple(asio::use_awaitable));
  auto timed = core::with_timeout(clock, deadline - now, std::move(reading));
  auto got = co_await std::move(timed);
  if (!got) co_return std::unexpected(frame_error(FrameFault::TimedOut, "frame incomplete"));
  [[maybe_unused]] auto [ec, read] = *got;
  // An end here falls inside a frame and is an error, unlike an end at the first byte.
  if (ec == asio::error::eof) co_return std::unexpected(frame_error(FrameFault::UnexpectedEnd, "early eof"));
  if (ec) co_return std::unexpected(frame_error(FrameFault::Io, ec.message()));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::optional<records::Message>>> read_message_frame(ipc::Socket& reader, core::Clock& clock,
                                                                            std::size_t limit) {
  std::array<char, 4> header{};
  // Read alone and untimed, because a quiet link may go any time between frames; a caller that
  // wants to give up has to cancel the read.
  auto first = asio::async_read(reader, asio::buffer(header.data(), 1), asio::as_tuple(asio::use_awaitable));
  [[maybe_unused]] auto [ec, n] = co_await std::move(first);
  if (ec == asio::error::eof) co_return std::optional<records::Message>{};
  if (ec) co_return std::unexpected(frame_error(FrameFault::Io, ec.message()));
  const auto deadline = clock.now() + ipc::kFrameDeadline;
  auto rest = read_exactly(reader, clock, deadline, header.data() + 1, 3);
  if (auto r = co_await std::move(rest); !r) co_return std::unexpected(std::move(r.error()));
  std::uint32_t length = 0;
  // Most significant byte first: 00 00 01 02 gives 258. The cast keeps a byte above 7F from being
  // sign-extended over the bits already gathered.
  for (char c : header) length = (length << 8) | static_cast<std::uint8_t>(c);
  // Checked before the body is allocated, so a length over the limit reserves no memory.
  if (length > limit)
    co_return std::unexpected(frame_error(FrameFault::InvalidData, ipc::oversize_text(length, limit)));
  std::string body(length, '\0');
  // A zero length skips the read, but the empty body still goes through deserialize, which decides
  // whether it is a message.
  if (length > 0) {
    auto reading = read_exactly(reader, clock, deadline, body.data(), length);
    if (auto r = co_await std::move(reading); !r) co_return std::unexpected(std::move(r.error()));
  }
  auto message = records::Message::deserialize(body);
  if (!message) co_return std::unexpected(frame_error(FrameFault::InvalidData, message.error().display()));
  co_return std::optional<records::Message>(std::move(*message));
}

}  // namespace qel::gui
