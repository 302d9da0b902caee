#pragma once
// The last bound of a stop: whatever a window, a run or a blocking worker
// still does, the process ends by the deadline. Armed when the stop begins
// (the runs' wait plus the wind-down) and again, tighter, once the service
// task has ended; only a tighter deadline replaces an armed one.

#include <chrono>
#include <memory>
#include <string>

namespace qel::client::service {

class StopWatchdog {
 public:
  StopWatchdog();
  // Left running: it must outlive the process's own clean-up.
  ~StopWatchdog() = default;
  // Past `after` from now the process writes `why` to standard error and
  // ends with `code`.
  void arm(std::chrono::steady_clock::duration after, int code, std::string why);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qel::client::service
