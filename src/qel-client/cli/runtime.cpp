#include "qel-client/cli/runtime.hpp"

#include "qel-platform/coro_warnings.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace qel::client::cli {

namespace asio = boost::asio;

// A context whose handlers can be destroyed before its services: strands,
// timers and sockets made from it (the caller's run host among them) point
// into the services, so those live until the runtime itself goes, after
// everything the caller made from it.
class Context : public asio::io_context {
 public:
  using io_context::io_context;
  using io_context::shutdown;
};

struct Runtime::Impl {
  explicit Impl(std::size_t n) : threads(n), io(static_cast<int>(n)) {}
  std::size_t threads;
  Context io;
};

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(threads);
  pool_ = std::make_unique<core::WorkerPool>(std::max<std::size_t>(2, threads));
}

// The pool goes first: its threads may still post completions.
Runtime::~Runtime() { pool_->stop(); }

asio::any_io_executor Runtime::make_strand() { return asio::make_strand(impl_->io); }

Result<void> Runtime::block_on(std::function<asio::awaitable<Result<void>>()> body) {
  std::promise<Result<void>> done;
  auto result = done.get_future();
  auto& io = impl_->io;
  auto guard = asio::make_work_guard(io);
  asio::co_spawn(make_strand(), body(), [&](std::exception_ptr e, Result<void> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        r = fail(fmt::format("the subcommand failed unexpectedly: {}", x.what()));
      } catch (...) {
        r = fail("the subcommand failed unexpectedly");
      }
    }
    done.set_value(std::move(r));
    io.stop();
  });
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < impl_->threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  guard.reset();
  // No blocking job may resume a task from here on.
  pool_->stop();
  // Parked tasks go now, while what they refer to (the caller's run host)
  // still exists; the context's services stay until the runtime goes.
  io.shutdown();
  return result.get();
}

}  // namespace qel::client::cli
