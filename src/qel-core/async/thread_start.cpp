/*
 * Turns the std::system_error of a refused thread start into an error value; other exceptions from
 * a spawner pass through.
 */
#include "qel-core/async/thread_start.hpp"

#include <system_error>

#include "qel-core/fs.hpp"

namespace qel::core {

Result<std::thread> start_thread(std::move_only_function<void()> body, const ThreadSpawner& spawn) {
  try {
    return spawn ? spawn(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(io_error(e.code()));
  }
}

Result<void> start_detached(std::move_only_function<void()> body, const ThreadSpawner& spawn) {
  auto thread = start_thread(std::move(body), spawn);
  if (!thread) return std::unexpected(std::move(thread.error()));
  // Destroying a thread that is still joinable would call std::terminate.
  thread->detach();
  return {};
}

}  // namespace qel::core
