/*
 * Turns records into length-prefixed JSON frames and back, purely in memory. The decoder gathers a
 * frame over any number of feed calls, the four length bytes first and then the body, and keeps
 * its place between them. Faults are typed errors, so callers can read the kind back with
 * frame_fault.
 */
#include "qel-ipc/frame.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace qel::ipc {

Error frame_error(FrameFault kind, std::string text) { return Error::typed(kind, std::move(text)); }

FrameFault frame_fault(const Error& e) {
  if (auto* k = e.root_as<FrameFault>()) return *k;
  return FrameFault::Io;
}

std::string oversize_text(std::size_t length, std::size_t limit) {
  return fmt::format("a frame of {} bytes is larger than {}", length, limit);
}

std::size_t RequestFrameDecoder::wanted() const {
  if (have_ < 4) return 4 - have_;
  // With a length of 10 and 4 body bytes in, have_ is 8 and 6 more are wanted.
  return length_ - body_.size();
}

std::optional<Result<records::Request>> RequestFrameDecoder::feed(std::span<const std::uint8_t> bytes,
                                                                  std::size_t* used) {
  std::size_t taken = 0;
  auto finish = [&](Result<records::Request> r) -> std::optional<Result<records::Request>> {
    have_ = 0;
    length_ = 0;
    body_.clear();
    // Asks for the body's memory back, so an idle decoder need not hold on to that of a large
    // frame.
    body_.shrink_to_fit();
    if (used) *used = taken;
    return r;
  };
  while (taken < bytes.size()) {
    if (have_ < 4) {
      auto n = std::min(4 - have_, bytes.size() - taken);
      std::memcpy(header_ + have_, bytes.data() + taken, n);
      have_ += n;
      taken += n;
      if (have_ < 4) break;
      // Big-endian: 00 01 00 00 is 65536, just within the default limit, and 00 01 00 01 is one
      // too many.
      length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
      // Must come before the reserve, or a length from the peer could ask for up to 4 GiB. The
      // body of a refused frame is not consumed.
      if (length_ > limit_) return finish(std::unexpected(frame_error(FrameFault::InvalidData, oversize_text(length_, limit_))));
      body_.reserve(length_);
    } else {
      auto n = std::min<std::size_t>(length_ - body_.size(), bytes.size() - taken);
      body_.append(reinterpret_cast<const char*>(bytes.data() + taken), n);
      have_ += n;
      taken += n;
    }
    // Tested after the header as well, so a zero length finishes at once and its empty body goes
    // to the JSON parser. Returning here leaves the next frame's bytes to the caller.
    if (have_ >= 4 && body_.size() == length_) return finish(decode_request_body(body_));
  }
  if (used) *used = taken;
  return std::nullopt;
}

Result<records::Request> decode_request_body(std::string_view body) {
  auto r = records::Request::deserialize(body);
  if (!r) return std::unexpected(frame_error(FrameFault::InvalidData, r.error().display()));
  return r;
}

namespace {
// Highest byte first: 300 becomes 00 00 01 2C. n must fit 32 bits, as higher bits are not written.
void put_length(std::string& out, std::size_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}
}  // namespace

Result<std::string> encode_message_frame(const records::Message& message, std::size_t limit) {
  auto json = message.serialize();
  // The limit covers the JSON alone, without the four length bytes.
  if (json.size() > limit) return std::unexpected(frame_error(FrameFault::InvalidData, oversize_text(json.size(), limit)));
  std::string out;
  out.reserve(json.size() + 4);
  put_length(out, json.size());
  out += json;
  return out;
}

std::string encode_request_frame(const records::Request& request) {
  auto json = request.serialize();
  std::string out;
  put_length(out, json.size());
  out += json;
  return out;
}

}  // namespace qel::ipc
