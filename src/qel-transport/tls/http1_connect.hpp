#pragma once
// The HTTP/1.1 CONNECT on the TLS stream: request, response head, status
// check, and the stream that first hands back what followed the head.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qel-core/bytes.hpp"
#include "qel-transport/tls/byte_stream.hpp"

namespace qel::transport {

inline constexpr std::size_t kConnectReadChunk = 1024;
inline constexpr std::size_t kConnectHeadLimit = 16384;
// Longest part of the node's status line shown in an error.
inline constexpr std::size_t kStatusLineDisplayLimit = 200;

// "CONNECT a HTTP/1.1\r\nHost: a\r\n\r\n".
std::string http1_connect_request(std::string_view authority);

// Where the head ends (one past its blank line), if it is complete.
std::optional<std::size_t> find_head_end(ByteView response);
// Checks the head's status line; the error is "server returned {}" (line
// escaped and cut) or "invalid CONNECT response".
Result<void> check_connect_head(ByteView head);
// The status line as it may be shown: control characters escaped, cut to
// kStatusLineDisplayLimit bytes.
std::string display_status_line(std::string_view line);

// Reads first the bytes that followed the head, then the inner stream.
class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(Bytes prefix, std::shared_ptr<ByteStream> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<Result<void>> write(ByteView data) override { return inner_->write(data); }
  boost::asio::awaitable<Result<void>> flush() override { return inner_->flush(); }
  boost::asio::awaitable<Result<void>> shutdown() override { return inner_->shutdown(); }

 private:
  Bytes prefix_;
  std::size_t given_ = 0;
  std::shared_ptr<ByteStream> inner_;
};

// Errors are I/O errors: the stream's own, "server closed before CONNECT
// response", "CONNECT response headers are too large", "invalid CONNECT
// response", "server returned {}".
boost::asio::awaitable<Result<std::shared_ptr<ByteStream>>> http1_connect(std::shared_ptr<ByteStream> tls,
                                                                        std::string authority);

}  // namespace qel::transport
