#pragma once
// The kill switch's stored State: one compact JSON file in the service's
// state folder (mode 0600, replaced atomically), which outlives the process
// and a restart of the computer, unlike the firewall rules.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-records/killswitch_state.hpp"
#include "qel-core/error.hpp"

namespace qel::client::firewall {

inline constexpr std::string_view kStateFileName = "kill-switch-state.json";
inline constexpr std::size_t kMaxKeptNames = 64;

class StateStore {
 public:
  explicit StateStore(std::filesystem::path file) : file_(std::move(file)) {}
  // The store in the service state folder.
  static StateStore in_folder(const std::filesystem::path& state_dir) { return StateStore(state_dir / kStateFileName); }

  // Never fails: anything missing or unreadable reads as the default State.
  records::State read() const;
  Result<void> write(const records::State& state) const;
  records::Allow stored_allowances() const { return read().allow; }

  std::optional<std::vector<IpAddr>> kept_addresses(std::string_view name) const;
  // Remembers what a host name resolved to, under the kill switch lock;
  // failures are logged at debug level only.
  void keep_name_addresses(std::string_view name, std::vector<IpAddr> addresses) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace qel::client::firewall
