/*
 * Records each command under mu_ when it starts and again when it ends, and takes the result from
 * the responder in between. The accessors that copy the requests take the same lock.
 */
#include "qel-platform/coro_warnings.hpp"
#include "support/fake_runner.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::test {

// Joins with single spaces and no quoting, so an argument containing a space looks like two.
std::string command_line(const platform::CommandRequest& request) {
  std::string line = request.tool;
  for (const auto& a : request.args) line += " " + a;
  return line;
}

boost::asio::awaitable<Result<platform::CommandOutput>> FakeRunner::execute(platform::CommandRequest request) {
  std::string line = command_line(request);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    events_.push_back("start " + line);
    // If a second command starts before the first ends, the count reaches 2 and the maximum stays
    // 2 afterwards.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  // Yield so that commands started together are seen running together.
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  // Runs without the lock, so a responder may itself call requests() or command_lines().
  Result<platform::CommandOutput> result = responder_ ? responder_(request) : Result<platform::CommandOutput>(ok());
  {
    std::lock_guard lock(mu_);
    --in_flight_;
    events_.push_back("end " + line);
  }
  co_return result;
}

std::vector<std::string> FakeRunner::command_lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(command_line(r));
  return out;
}

std::vector<platform::CommandRequest> FakeRunner::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace qel::test
