#include "qel-client/cli/runtime.hpp"

#include "qel-platform/coro_warnings.hpp"

#include <algorithm>
#include <atomic>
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
  // One thread runs each loop.
  Context() : io_context(1) {}
  using io_context::shutdown;
};

struct Runtime::Impl {
  Impl(std::size_t n, core::ThreadSpawner s) : spawn(std::move(s)) {
    for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Context>());
  }
  std::vector<std::unique_ptr<Context>> loops;
  std::atomic<std::size_t> next{0};
  core::ThreadSpawner spawn;
};

Runtime::Runtime(std::size_t threads, core::ThreadSpawner spawn)
    : impl_(std::make_unique<Impl>(threads, std::move(spawn))) {}

Result<std::unique_ptr<Runtime>> Runtime::start(std::size_t threads, core::ThreadSpawner spawn) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime(threads, std::move(spawn)));
  auto pool = core::WorkerPool::start(std::max<std::size_t>(2, threads), runtime->impl_->spawn);
  if (!pool) return std::unexpected(std::move(pool.error()));
  runtime->pool_ = std::move(*pool);
  return runtime;
}

// The pool goes first: its threads may still post completions.
Runtime::~Runtime() {
  if (pool_) pool_->stop();
}

std::size_t Runtime::threads() const { return impl_->loops.size(); }

asio::any_io_executor Runtime::make_strand() {
  auto i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->loops.size();
  return asio::make_strand(*impl_->loops[i]);
}

Result<void> Runtime::block_on(const asio::any_io_executor& strand,
                               std::function<asio::awaitable<Result<void>>()> body) {
  std::promise<Result<void>> done;
  auto result = done.get_future();
  auto& loops = impl_->loops;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (auto& l : loops) guards.push_back(asio::make_work_guard(*l));
  auto stop_all = [&loops] {
    for (auto& l : loops) l->stop();
  };
  std::vector<std::thread> workers;
  auto end = [&] {
    for (auto& t : workers) t.join();
    guards.clear();
    // No blocking job may resume a task from here on.
    pool_->stop();
    // Parked tasks go now, while what they refer to (the caller's run host)
    // still exists; the contexts' services stay until the runtime goes.
    for (auto& l : loops) l->shutdown();
  };
  // The loops' threads first: a refused one leaves the body unstarted.
  for (std::size_t i = 1; i < loops.size(); ++i) {
    auto worker = core::start_thread([l = loops[i].get()] { l->run(); }, impl_->spawn);
    if (!worker) {
      stop_all();
      end();
      return std::unexpected(std::move(worker.error()));
    }
    workers.push_back(std::move(*worker));
  }
  asio::co_spawn(strand, body(), [&](std::exception_ptr e, Result<void> r) {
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
    stop_all();
  });
  loops[0]->run();
  end();
  return result.get();
}

}  // namespace qel::client::cli
