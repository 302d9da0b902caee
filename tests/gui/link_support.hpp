#pragma once
// The service link's test bench: an io_context on this thread, a manual
// clock moved only when a test says so, a fake service, and the log.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fake_service/fake_service.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-gui/link/client_shared.hpp"
#include "qel-observe/log_capture.hpp"
#include "run_sync.hpp"

namespace qel::gui::testing {

observe::CaptureDispatcher& link_log();

// The events logged so far with this message, and how many there are.
inline std::vector<observe::CapturedEvent> logged(std::string_view message) {
  std::vector<observe::CapturedEvent> out;
  for (auto& e : link_log().events())
    if (e.message == message) out.push_back(e);
  return out;
}
inline std::size_t logged_count(std::string_view message) { return logged(message).size(); }

// Runs task to its end; while ready(), moves the clock to its next sleeper
// each time nothing else is left to run.
template <class T>
T drive(boost::asio::io_context& io, core::ManualClock& clock, boost::asio::awaitable<T> task,
        const std::function<bool()>& ready) {
  std::unique_ptr<T> out;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [](boost::asio::awaitable<T> t, std::unique_ptr<T>& o) -> boost::asio::awaitable<void> {
        o = std::make_unique<T>(co_await std::move(t));
      }(std::move(task), out),
      [&](std::exception_ptr e) {
        done = true;
        if (e) std::rethrow_exception(e);
      });
  bool finished = qel::test::run_until(io, [&] {
    if (!done && ready() && clock.sleepers() > 0 && io.poll() == 0) clock.advance_to(*clock.next_deadline());
    return done;
  });
  if (!finished) throw std::runtime_error("deadlock guard ran out");
  return std::move(*out);
}

struct LinkBench {
  explicit LinkBench(qel::test::FakeService::Script script)
      : service(qel::test::FakeService::temp_path(), std::move(script)), link(service.path(), nullptr, clock) {}

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return qel::test::run_sync(io, std::move(task));
  }

  boost::asio::io_context io;
  core::ManualClock clock;
  qel::test::FakeService service;
  ClientShared link;
};

}  // namespace qel::gui::testing
