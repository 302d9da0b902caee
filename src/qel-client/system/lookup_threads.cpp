/*
 * Runs each name lookup on a detached thread and hands the answer back through a shared
 * Completion. A slot is counted before the thread starts and given back by the thread once the
 * resolver has returned, or by lookup when no thread could be started. A waiter that gives up
 * therefore frees no slot.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/system/lookup_threads.hpp"

#include <exception>

#include "qel-client/system/endpoint_resolve.hpp"
#include "qel-core/async/completion.hpp"
#include "qel-core/async/thread_start.hpp"

namespace qel::client {

namespace asio = boost::asio;

// A limit of 0 would refuse every lookup, so it becomes 1.
LookupThreads::LookupThreads(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

std::shared_ptr<LookupThreads> LookupThreads::process() {
  static const auto threads = std::make_shared<LookupThreads>();
  return threads;
}

std::size_t LookupThreads::running() const {
  std::lock_guard lock(count_->mu);
  return count_->running;
}

asio::awaitable<Result<std::vector<SocketAddr>>> LookupThreads::lookup(std::shared_ptr<Resolver> resolver,
                                                                       std::string host, std::uint16_t port) {
  {
    // Test and increment share one lock, so two callers cannot both take the last slot.
    std::lock_guard lock(count_->mu);
    if (count_->running >= limit_) co_return fail("too many name lookups are waiting for an answer");
    ++count_->running;
  }
  using Answer = std::vector<SocketAddr>;
  auto done = std::make_shared<core::detail::Completion<Answer>>();
  auto body = [resolver = std::move(resolver), host = std::move(host), port, done, count = count_] {
    // This value stands when something other than a std::exception is thrown, so the waiter still
    // gets a result.
    Result<Answer> answer = fail("the name lookup failed");
    try {
      answer = resolver->resolve(host, port);
    } catch (const std::exception& e) {
      answer = fail(std::string("the name lookup failed: ") + e.what());
    } catch (...) {
    }
    done->set(std::move(answer));
    std::lock_guard lock(count->mu);
    --count->running;
  };
  // Detached: it owns everything it touches, and may outlive every waiter.
  if (auto started = core::start_detached(std::move(body)); !started) {
    {
      // The body never ran, so its own decrement will not come.
      std::lock_guard lock(count_->mu);
      --count_->running;
    }
    co_return fail(std::move(started.error()).context("no thread for the name lookup"));
  }
  auto answer = core::detail::Completion<Answer>::take(std::move(done));
  co_return co_await std::move(answer);
}

}  // namespace qel::client
