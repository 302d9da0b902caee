#include "qel-client/firewall/state_store.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "qel-client/firewall/kill_switch_lock.hpp"
#include "qel-core/fs.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/targets.hpp"

namespace qel::client::firewall {
namespace {
}

records::State StateStore::read() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return records::State{};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto state = records::State::deserialize(text);
  return state ? std::move(*state) : records::State{};
}

Result<void> StateStore::write(const records::State& state) const {
  const auto folder = file_.parent_path();
  std::error_code ec;
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(core::io_error(ec).context(fmt::format("creating {}", folder.string())));
  }
  auto written = core::write_file_atomically(file_, state.serialize(), core::kSecretFileMode);
  if (!written) return fail(std::move(written.error()).context(fmt::format("writing {}", file_.string())));
  return {};
}

std::optional<std::vector<IpAddr>> StateStore::kept_addresses(std::string_view name) const {
  auto state = read();
  auto it = state.names.find(std::string(name));
  if (it == state.names.end()) return std::nullopt;
  return it->second;
}

void StateStore::keep_name_addresses(std::string_view name, std::vector<IpAddr> addresses) const {
  if (addresses.empty() || IpAddr::parse(name)) return;
  std::lock_guard lock(kill_switch_lock());
  records::State state = read();
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  const std::string key(name);
  if (auto it = state.names.find(key); it != state.names.end() && it->second == addresses) return;
  state.names[key] = std::move(addresses);
  while (state.names.size() > kMaxKeptNames) state.names.erase(state.names.begin());
  if (auto w = write(state); !w)
    observe::log_debug(observe::kFirewallTarget, {observe::Field{"error", w.error().display()}}, "the addresses of a name could not be kept");
}

}  // namespace qel::client::firewall
