/*
 * Reads one request frame from a local socket and writes message frames to one, with a deadline on
 * both. Reading asks the socket for no more than the decoder wants, so nothing of a following
 * frame is taken and a new decoder can start cleanly on the next call. Read and write failures
 * come back as typed frame errors; a stream that ends before a frame's first byte is an ordinary
 * end and gives an empty optional.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-ipc/frame_io.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qel-core/async/sleep.hpp"

namespace qel::ipc {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct IoResult {
  error_code ec;
  std::size_t n = 0;
};

asio::awaitable<IoResult> read_some(Socket& s, asio::mutable_buffer b) {
  error_code ec;
  // The error lands in ec instead of being thrown, so callers can tell an end of stream from a
  // failure by value.
  auto n = co_await s.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> write_all(Socket& s, asio::const_buffer b) {
  error_code ec;
  // async_write goes on until the whole buffer is sent or an error comes, so n falls short only
  // together with an error.
  auto n = co_await asio::async_write(s, b, asio::redirect_error(asio::use_awaitable, ec));
  co_return IoResult{ec, n};
}

Error io_error(const error_code& ec) {
  // read_request handles an end before the first byte itself, so an end seen here has cut a frame
  // short.
  if (ec == asio::error::eof) return frame_error(FrameFault::UnexpectedEnd, "the stream ended inside a frame");
  return frame_error(FrameFault::Io, ec.message());
}

}  // namespace

Result<Socket> duplicate_for_writing(Socket& socket) {
  // The second descriptor names the same connection, so each socket can be closed on its own while
  // the other stays usable.
  int fd = ::dup(socket.native_handle());
  if (fd < 0) return fail(fmt::format("duplicating the connection: {}", std::strerror(errno)));
  error_code ec;
  Socket out(socket.get_executor());
  out.assign(asio::local::stream_protocol(), fd, ec);
  // The socket owns fd only after a successful assign; until then it must be closed by hand.
  if (ec) {
    ::close(fd);
    return fail(fmt::format("duplicating the connection: {}", ec.message()));
  }
  return out;
}

asio::awaitable<Result<std::optional<records::Request>>> read_request(Socket& reader, core::Clock& clock,
                                                                      std::size_t limit) {
  RequestFrameDecoder decoder(limit);
  std::array<std::uint8_t, 16384> buf{};
  // The first byte: no limit.
  auto first = read_some(reader, asio::buffer(buf.data(), 1));
  auto r = co_await std::move(first);
  if (r.ec == asio::error::eof) co_return std::optional<records::Request>{};
  if (r.ec) co_return std::unexpected(frame_error(FrameFault::Io, r.ec.message()));
  // The clock starts with the first byte: an idle connection may wait forever, but a frame once
  // begun has this one deadline for all its reads together.
  const auto deadline = clock.now() + kFrameDeadline;
  auto out = decoder.feed(std::span(buf.data(), r.n));
  while (!out) {
    // A body larger than the buffer takes several rounds: 40000 bytes need at least three, of
    // 16384, 16384 and 7232.
    auto want = std::min(decoder.wanted(), buf.size());
    auto now = clock.now();
    // Tested between reads too, so a peer sending a few bytes at a time cannot stretch the frame
    // past the deadline.
    if (now >= deadline) co_return std::unexpected(frame_error(FrameFault::TimedOut, "frame incomplete"));
    // Against the deadline itself: a limit taken from `now` would move it
    // if the clock moved on before the wait began.
    auto next = read_some(reader, asio::buffer(buf.data(), want));
    auto timed = core::race(std::move(next), core::sleep_until(clock, deadline));
    auto raced = co_await std::move(timed);
    // Index 1 is the sleep, so the deadline came before the read.
    if (raced.index() == 1) co_return std::unexpected(frame_error(FrameFault::TimedOut, "frame incomplete"));
    auto& got = std::get<0>(raced);
    if (got.ec) co_return std::unexpected(io_error(got.ec));
    out = decoder.feed(std::span(buf.data(), got.n));
  }
  // Two layers: the optional says that the frame is complete, the Result inside whether it held a
  // request or a fault.
  if (!*out) co_return std::unexpected(std::move(out->error()));
  co_return std::optional<records::Request>(std::move(**out));
}

asio::awaitable<Result<void>> write_frame(Socket& writer, std::string_view frame, core::Clock& clock) {
  auto w = write_all(writer, asio::buffer(frame.data(), frame.size()));
  auto timed = core::with_timeout(clock, kFrameDeadline, std::move(w));
  auto got = co_await std::move(timed);
  // Part of the frame may already be sent by then, so the peer could not make out another frame
  // after it.
  if (!got) co_return std::unexpected(frame_error(FrameFault::TimedOut, "frame not taken"));
  if (got->ec) co_return std::unexpected(frame_error(FrameFault::Io, got->ec.message()));
  if (got->n == 0 && !frame.empty()) co_return std::unexpected(frame_error(FrameFault::WriteZero, "write zero"));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_message(Socket& writer, const records::Message& message, core::Clock& clock,
                                            std::size_t limit) {
  auto frame = encode_message_frame(message, limit);
  // An oversize message fails before a byte is written, so the connection can still carry other
  // frames.
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto w = write_frame(writer, *frame, clock);
  // Awaited here because write_frame only views the frame's text, which lives in this coroutine.
  auto r = co_await std::move(w);
  co_return r;
}

}  // namespace qel::ipc
