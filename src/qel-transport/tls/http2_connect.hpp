#pragma once
// The HTTP/2 CONNECT (classic form: ":method" CONNECT and ":authority"
// only) over an established TLS stream with ALPN "h2", on nghttp2. The
// connection is driven by two detached tasks (frames in, frames out) that
// end with the tunnel byte stream.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qel-transport/tls/byte_stream.hpp"

namespace qel::transport {

// What the client asks of the node's HTTP/2 side.
inline constexpr std::uint32_t kH2StreamWindow = 2097152;
inline constexpr std::uint32_t kH2ConnectionWindow = 5242880;
inline constexpr std::uint32_t kH2MaxFrameSize = 16384;
inline constexpr std::uint32_t kH2MaxHeaderListSize = 16384;
inline constexpr std::size_t kH2StreamSendBuffer = 1048576;

// Errors are I/O errors: the client's own text, or "HTTP/2 CONNECT
// returned 403 Forbidden" ("<unknown status code>" without a phrase).
// `ex` runs the connection's tasks; give the tunnel's strand.
boost::asio::awaitable<Result<std::shared_ptr<ByteStream>>> open_http2_tunnel(boost::asio::any_io_executor ex,
                                                                            std::shared_ptr<ByteStream> tls,
                                                                            std::string authority);

}  // namespace qel::transport
