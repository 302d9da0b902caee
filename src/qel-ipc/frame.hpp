#pragma once
// The service socket's frames: a 4-byte big-endian length, then that many
// bytes of UTF-8 JSON holding one record. The decoder is sans-IO: it says
// how many bytes it wants next and never wants a body byte before the
// length was checked against the limit, nor a byte of the next frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel-records/message.hpp"
#include "qel-records/request.hpp"
#include "qel-core/error.hpp"

namespace qel::ipc {

inline constexpr std::size_t kRequestLimit = 65'536;
inline constexpr std::size_t kMessageLimit = 524'288;

// Kinds of a frame failure, as the typed root of its error.
enum class FrameFault : std::uint8_t { InvalidData, TimedOut, UnexpectedEnd, WriteZero, Io };
Error frame_error(FrameFault kind, std::string text);
// The kind of a frame error; Io for any other error.
FrameFault frame_fault(const Error& e);

// "a frame of {} bytes is larger than {}"
std::string oversize_text(std::size_t length, std::size_t limit);

class RequestFrameDecoder {
 public:
  explicit RequestFrameDecoder(std::size_t limit = kRequestLimit) : limit_(limit) {}

  // How many bytes to read next, at least 1: the rest of the length, or
  // the rest of the body.
  std::size_t wanted() const;
  // Some byte of the current frame is in.
  bool started() const { return have_ > 0; }
  // Takes at most wanted() bytes (the rest is left to the caller). A whole
  // frame gives its request or its fault; the decoder is then ready for the
  // next frame. An oversize length fails as soon as the length is in.
  std::optional<Result<records::Request>> feed(std::span<const std::uint8_t> bytes, std::size_t* used = nullptr);

 private:
  std::size_t limit_;
  std::uint8_t header_[4] = {};
  std::size_t have_ = 0;  // bytes of the current frame taken, header included
  std::uint32_t length_ = 0;
  std::string body_;
};

// The body of a frame as a request: one JSON value, white space after it.
Result<records::Request> decode_request_body(std::string_view body);

// The whole frame of a message, or InvalidData when its JSON is over the
// limit (nothing to write then).
Result<std::string> encode_message_frame(const records::Message& message, std::size_t limit = kMessageLimit);
// The frame of a request, as a window writes it.
std::string encode_request_frame(const records::Request& request);

}  // namespace qel::ipc
