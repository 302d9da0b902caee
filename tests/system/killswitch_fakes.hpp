#pragma once
// A firewall that records what the kill switch asked of it and keeps the
// installed plan in memory; failures are scripted per call.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <chrono>

#include <unistd.h>

#include "qel-client/firewall/backend.hpp"

namespace qel::client::testing {

class FakeFirewall final : public firewall::FirewallBackend {
 public:
  Result<void> find_interface(std::string_view name) override {
    std::lock_guard lock(mu_);
    calls.push_back("find " + std::string(name));
    if (interfaces.contains(std::string(name))) return {};
    return fail(firewall::firewall_failure(firewall::kStepFindAdapter, 19));
  }
  Result<void> install(const firewall::FilterPlan& plan) override {
    // The sleep comes before the lock, so a slow install doesn't hold up other calls on the fake.
    if (install_delay.count() > 0) std::this_thread::sleep_for(install_delay);
    std::lock_guard lock(mu_);
    // Logged before the failure checks, so a refused install still counts as an attempt.
    calls.push_back("install " + std::to_string(plan.size()));
    if (engine_down) return fail(firewall::firewall_failure(firewall::kStepOpenEngine, 5));
    // Like a transaction: a failing filter leaves the earlier set.
    if (fail_at_filter && *fail_at_filter < plan.size())
      return fail(firewall::firewall_failure(plan[*fail_at_filter].name, 0x80320001));
    installed_plan = plan;
    return {};
  }
  Result<void> remove() override {
    std::lock_guard lock(mu_);
    calls.push_back("remove");
    if (engine_down) return fail(firewall::firewall_failure(firewall::kStepOpenEngine, 5));
    if (fail_remove) return fail(firewall::firewall_failure(firewall::kStepCommit, 5));
    installed_plan.reset();
    return {};
  }
  Result<bool> installed() override {
    std::lock_guard lock(mu_);
    calls.push_back("list");
    if (engine_down) return fail(firewall::firewall_failure(firewall::kStepOpenEngine, 5));
    return installed_plan.has_value();
  }

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu_);
    // Reading empties the log: a test can discard its setup calls and then assert on exactly what
    // follows.
    return std::exchange(calls, {});
  }

  std::mutex mu_;
  std::vector<std::string> calls;
  std::set<std::string> interfaces;
  std::optional<firewall::FilterPlan> installed_plan;
  // Index from 0 into the plan; an index at or past the plan's size lets the install succeed.
  std::optional<std::size_t> fail_at_filter;
  bool engine_down = false;
  bool fail_remove = false;
  std::chrono::microseconds install_delay{0};
};

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    // The process id separates test processes running at once, the counter separates fixtures
    // within one process.
    path_ = std::filesystem::temp_directory_path() / ("qel-ks-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qel::client::testing
