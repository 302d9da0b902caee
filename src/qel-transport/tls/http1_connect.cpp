/*
 * Asks a proxy for a tunnel over an already encrypted stream and gives back a stream positioned at
 * the first tunnel byte. http1_connect sends the request, gathers chunks until find_head_end sees
 * the blank line, and lets check_connect_head judge that part alone. Whatever the last chunk held
 * beyond the head moves into a PrefixedStream, whose reads drain it before touching the inner
 * stream.
 */
#include "qel-transport/tls/http1_connect.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "qel-core/text.hpp"

namespace qel::transport {

std::string http1_connect_request(std::string_view authority) {
  return fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", authority, authority);
}

std::optional<std::size_t> find_head_end(ByteView response) {
  static constexpr std::uint8_t kBlank[] = {'\r', '\n', '\r', '\n'};
  if (response.size() < 4) return std::nullopt;
  // The result counts from the start of the response, so it doubles as the head's length: a blank
  // line found at offset 15 gives 19.
  auto it = std::search(response.begin(), response.end(), std::begin(kBlank), std::end(kBlank));
  if (it == response.end()) return std::nullopt;
  return static_cast<std::size_t>(it - response.begin()) + 4;
}

std::string display_status_line(std::string_view line) {
  // The line is the node's text, up to 16 KiB: keep logs and errors short
  // and free of control characters.
  std::string_view shown = utf8_truncate(line, kStatusLineDisplayLimit);
  std::string out;
  out.reserve(shown.size() + 8);
  for (unsigned char c : shown) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  if (shown.size() < line.size()) out += "...";
  return out;
}

Result<void> check_connect_head(ByteView head) {
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  // The whole head must be valid UTF-8, not just the status line, so one bad byte in a later
  // header also ends here.
  if (!utf8_valid(text)) return io_fail("invalid CONNECT response");
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < line.size() && pieces.size() < 2) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  // Both pieces are compared as text: "HTTP/1.1 200 OK" passes, while "HTTP/1.0 200 OK" and
  // "HTTP/1.1 2000" fail. The reason phrase is not looked at.
  if (pieces.size() < 2 || pieces[0] != "HTTP/1.1" || pieces[1] != "200")
    return io_fail(fmt::format("server returned {}", display_status_line(line)));
  return {};
}

boost::asio::awaitable<Result<std::size_t>> PrefixedStream::read_some(std::span<std::uint8_t> buffer) {
  if (given_ < prefix_.size()) {
    // A read never mixes the two sources. With 10 bytes left and room for 100 it returns 10, and
    // the next call goes to the inner stream.
    std::size_t n = std::min(buffer.size(), prefix_.size() - given_);
    std::memcpy(buffer.data(), prefix_.data() + given_, n);
    given_ += n;
    if (given_ == prefix_.size()) {
      Bytes().swap(prefix_);
      given_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->read_some(buffer);
}

boost::asio::awaitable<Result<std::shared_ptr<ByteStream>>> http1_connect(std::shared_ptr<ByteStream> tls,
                                                                        std::string authority) {
  std::string request = http1_connect_request(authority);
  auto w = co_await tls->write(ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  if (!w) co_return std::unexpected(std::move(w.error()));
  auto f = co_await tls->flush();
  if (!f) co_return std::unexpected(std::move(f.error()));

  Bytes response;
  response.reserve(1024);
  std::array<std::uint8_t, kConnectReadChunk> chunk;
  std::size_t head_end = 0;
  for (;;) {
    auto n = co_await tls->read_some(chunk);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return io_fail("server closed before CONNECT response");
    response.insert(response.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    // The search comes before the size test, so a head completed by the chunk that crosses the
    // limit still counts. It covers the whole response because the blank line may be split between
    // two chunks.
    if (auto end = find_head_end(response)) {
      head_end = *end;
      break;
    }
    if (response.size() >= kConnectHeadLimit) co_return io_fail("CONNECT response headers are too large");
  }
  auto checked = check_connect_head(ByteView(response).first(head_end));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  Bytes prefix(response.begin() + static_cast<std::ptrdiff_t>(head_end), response.end());
  co_return std::make_shared<PrefixedStream>(std::move(prefix), std::move(tls));
}

}  // namespace qel::transport
