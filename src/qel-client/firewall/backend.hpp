#pragma once
// What the kill switch asks of the host's firewall, behind one interface:
// install a filter plan in place of whatever set was there, remove it, tell
// whether one is installed. Every call is blocking and all or nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel-client/firewall/filter_plan.hpp"
#include "qel-core/error.hpp"

namespace qel::client::firewall {

inline constexpr std::string_view kStepOpenEngine = "opening the filtering engine (administrator rights needed)";
inline constexpr std::string_view kStepCommit = "committing the filters";
inline constexpr std::string_view kStepList = "listing the filters";
inline constexpr std::string_view kStepRemoveFilter = "removing a filter";
inline constexpr std::string_view kStepFindAdapter = "finding the tunnel adapter";

// Typed layer of a backend failure: the step and its 32-bit result.
struct FirewallFailure {
  std::string step;
  std::uint32_t code = 0;
};

// "{step} failed: 0x{code:08x}", over the backend's own words when given.
Error firewall_failure(std::string_view step, std::uint32_t code, std::optional<std::string> detail = std::nullopt);
// Whether the error is a failure to reach the firewall at all.
bool is_engine_failure(const Error& e);

class FirewallBackend {
 public:
  virtual ~FirewallBackend() = default;
  // Whether the interface exists; the error names kStepFindAdapter.
  virtual Result<void> find_interface(std::string_view name) = 0;
  // Replaces any installed set with the plan in one transaction.
  virtual Result<void> install(const FilterPlan& plan) = 0;
  // Removes the installed set, if any, in one transaction.
  virtual Result<void> remove() = 0;
  // Whether at least one filter of ours is installed.
  virtual Result<bool> installed() = 0;
};

}  // namespace qel::client::firewall
