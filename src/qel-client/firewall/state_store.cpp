#include "qel-client/firewall/state_store.hpp"

#include <algorithm>
#include <mutex>

#include "qel-client/config/file_read.hpp"
#include "qel-client/firewall/kill_switch_lock.hpp"
#include "qel-core/fs.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/targets.hpp"

namespace qel::client::firewall {
namespace {

// The state is a few lines and the addresses of some names.
constexpr std::size_t kMaxStateBytes = std::size_t{4} << 20;

}  // namespace

records::State StateStore::read() const {
  // A regular file of bounded size only: a folder or a FIFO in its place
  // reads as no state instead of throwing or blocking.
  auto file = read_file_limited(file_, kMaxStateBytes);
  if (!file) return records::State{};
  auto state = records::State::deserialize(file->bytes);
  return state ? std::move(*state) : records::State{};
}

Result<void> StateStore::write(const records::State& state) const {
  const auto folder = file_.parent_path();
  std::error_code ec;
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(core::io_error(ec).context(fmt::format("creating {}", folder.string())));
  }
  // The writer's error names the file.
  return core::write_file_atomically(file_, state.serialize(), core::kSecretFileMode);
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
