#pragma once
// The tunnel's byte stream after the CONNECT: the TLS stream itself (HTTP/1.1
// form, behind any bytes that followed the response head) or the CONNECT
// stream of an HTTP/2 connection. One reader and one writer may use it at
// the same time; both run on the tunnel's strand. Errors are I/O errors
// whose text is the message.

#include <cstddef>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-core/bytes.hpp"
#include "qel-core/error.hpp"

namespace qel::transport {

// An I/O error with this message.
inline std::unexpected<Error> io_fail(std::string text) { return qel::fail(std::move(text)); }

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes into `buffer`; 0 at the end of the stream.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // All of `data`, in order.
  virtual boost::asio::awaitable<Result<void>> write(ByteView data) = 0;
  // Pushes what is buffered towards the network.
  virtual boost::asio::awaitable<Result<void>> flush() = 0;
  // Ends our side of the stream.
  virtual boost::asio::awaitable<Result<void>> shutdown() = 0;
};

}  // namespace qel::transport
