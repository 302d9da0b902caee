/*
 * Test and stream share one MemoryStreamState through a shared_ptr, so the test can still inspect
 * it after the client has destroyed the stream. The test's calls change a field under the mutex,
 * release it and then notify; the waiting coroutine wakes, locks again and rechecks the fields. No
 * coroutine holds the mutex while suspended, so a test call on the same thread cannot deadlock
 * against it.
 */
#pragma once
// An in-memory byte stream for the tunnel stream's tasks: what the client
// writes lands in `written`, and the test plays the node by pushing bytes
// (or an end, or an error) for the client to read.

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qel-core/async/notify.hpp"
#include "qel-transport/tls/byte_stream.hpp"

namespace qel::transport::testing {

struct MemoryStreamState {
  std::mutex mu;
  Bytes inbound;  // for the client to read
  // Bytes already read stay in inbound; the unread part runs from this offset to the end.
  std::size_t inbound_off = 0;
  bool inbound_end = false;
  std::optional<std::string> inbound_error;
  Bytes written;  // what the client wrote
  std::size_t writes = 0;
  std::size_t flushes = 0;
  bool shut_down = false;
  bool destroyed = false;
  bool hold_writes = false;  // writes wait until release_writes()
  core::Notify readable;
  core::Notify gate;

  void release_writes() {
    {
      std::lock_guard lock(mu);
      hold_writes = false;
    }
    gate.notify_one();
  }

  void push(ByteView bytes) {
    {
      std::lock_guard lock(mu);
      inbound.insert(inbound.end(), bytes.begin(), bytes.end());
    }
    readable.notify_one();
  }
  void end() {
    {
      std::lock_guard lock(mu);
      inbound_end = true;
    }
    readable.notify_one();
  }
  void error(std::string text) {
    {
      std::lock_guard lock(mu);
      inbound_error = std::move(text);
    }
    readable.notify_one();
  }
  // Leaves written empty, so the next call returns only later writes; the writes count carries on.
  Bytes take_written() {
    std::lock_guard lock(mu);
    return std::exchange(written, {});
  }
};

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::shared_ptr<MemoryStreamState> st) : st_(std::move(st)) {}
  ~MemoryStream() override {
    std::lock_guard lock(st_->mu);
    st_->destroyed = true;
  }

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        std::size_t have = st_->inbound.size() - st_->inbound_off;
        if (have > 0) {
          // After a push of 5 bytes, a 3-byte buffer gets 3 and the next read gets the other 2.
          std::size_t n = std::min(have, buffer.size());
          std::memcpy(buffer.data(), st_->inbound.data() + st_->inbound_off, n);
          st_->inbound_off += n;
          co_return n;
        }
        // Checked only once the queued bytes are drained, and before the end. Neither is cleared,
        // so later reads give the same answer.
        if (st_->inbound_error) co_return io_fail(*st_->inbound_error);
        if (st_->inbound_end) co_return std::size_t{0};
      }
      co_await st_->readable.notified();
    }
  }
  boost::asio::awaitable<Result<void>> write(ByteView data) override {
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        if (!st_->hold_writes) break;
      }
      co_await st_->gate.notified();
    }
    // Reached only past the gate, so a held write leaves written and writes unchanged.
    std::lock_guard lock(st_->mu);
    st_->written.insert(st_->written.end(), data.begin(), data.end());
    ++st_->writes;
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<void>> flush() override {
    std::lock_guard lock(st_->mu);
    ++st_->flushes;
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<void>> shutdown() override {
    std::lock_guard lock(st_->mu);
    st_->shut_down = true;
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<MemoryStreamState> st_;
};

}  // namespace qel::transport::testing
