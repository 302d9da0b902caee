#pragma once
// A command runner that records what was asked and answers from a script,
// so command logic is tested without starting anything.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qel-platform/command_runner.hpp"

namespace qel::test {

class FakeRunner final : public platform::CommandRunner {
 public:
  using Responder = std::function<Result<platform::CommandOutput>(const platform::CommandRequest&)>;

  // Without a responder every command exits 0 with no output.
  FakeRunner() = default;
  explicit FakeRunner(Responder responder) : responder_(std::move(responder)) {}

  boost::asio::awaitable<Result<platform::CommandOutput>> execute(platform::CommandRequest request) override;

  // "tool arg1 arg2 ..." of every request, in the order they started.
  std::vector<std::string> command_lines() const;
  std::vector<platform::CommandRequest> requests() const;
  std::size_t max_in_flight() const { return max_in_flight_; }
  // Start and finish order, e.g. "start ip route ..." / "end ip route ...".
  const std::vector<std::string>& events() const { return events_; }

  static platform::CommandOutput ok(std::string out = {}, std::string err = {}) { return {0, std::move(out), std::move(err)}; }
  static platform::CommandOutput exit(int code, std::string out = {}, std::string err = {}) {
    return {code, std::move(out), std::move(err)};
  }

 private:
  Responder responder_;
  mutable std::mutex mu_;
  std::vector<platform::CommandRequest> requests_;
  std::vector<std::string> events_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
};

std::string command_line(const platform::CommandRequest& request);

}  // namespace qel::test
