/*
 * Backs the shared state of one tunnel run: the set of open tunnels, the network lists with their
 * lookup sets, and the copy kept between handshakes. The setters fill plain lists and prefix sets
 * without a lock, so they belong before the run starts. Tunnels then come and go through PathSet
 * under its own lock, while the session copy changes under `mu`.
 */
#include "qel-client/manager/session.hpp"

#include <algorithm>

#include "qel-client/manager/timing.hpp"

namespace qel::client {

core::RandomSource& SessionRecord::random_source() const { return random ? *random : system_random_source(); }

// Relaxed order is enough: callers need distinct numbers, and no other data is published through
// the counter. The first call gives 1, so no early result collides with kMainConnection.
std::uint64_t next_connection_number() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void PathSet::insert(std::uint64_t number, std::shared_ptr<transport::Tunnel> tunnel) {
  std::unique_lock lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.number == number; });
  entries_.push_back(Entry{number, std::move(tunnel)});
}

void PathSet::remove(std::uint64_t number) {
  // The removed tunnels are released after the lock.
  std::vector<Entry> gone;
  {
    std::unique_lock lock(mu_);
    // A plain walk: stable_partition's temporary buffer is deprecated in clang.
    for (auto& e : entries_)
      if (e.number == number) gone.push_back(std::move(e));
    // Moving an entry above took its tunnel but only copied its number, so the emptied entries
    // still match here.
    std::erase_if(entries_, [&](const Entry& e) { return e.number == number; });
  }
}

std::size_t PathSet::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::vector<PathSet::Entry> PathSet::entries() const {
  std::shared_lock lock(mu_);
  return entries_;
}

AddressSet AddressSet::from(const std::vector<IpNetwork>& addresses) {
  AddressSet out;
  for (const auto& a : addresses) {
    auto n = a.network();
    (n.addr().is_v4() ? out.v4 : out.v6).push_back(n);
  }
  return out;
}

void SessionRecord::set_allowed_networks(std::vector<IpNetwork> networks) {
  // The set is filled before the list is moved, since the move leaves the parameter without usable
  // contents.
  allowed_set.clear();
  for (const auto& n : networks) allowed_set.insert(n);
  allowed_networks = std::move(networks);
}

void SessionRecord::set_addresses(std::vector<IpNetwork> networks) {
  address_set = AddressSet::from(networks);
  addresses = std::move(networks);
}

void SessionRecord::set_blocked_networks(const std::vector<IpNetwork>& networks) {
  blocked_set.clear();
  for (const auto& n : networks) blocked_set.insert(n);
}

boost::asio::any_io_executor downlink_executor(const SessionRecord& s, const boost::asio::any_io_executor& run) {
  return s.downlink_executor ? s.downlink_executor : run;
}

bool SessionRecord::keep_or_replace_copy(const SessionId& id) {
  std::lock_guard lock(mu);
  // A kept copy is left untouched, including routes changed since it was made. A replacement
  // carries over only the configured MTU; the path and node MTUs and the path table start afresh.
  if (copy && copy->session_id == id) return true;
  SessionCopy c;
  c.session_id = id;
  c.routes = allowed_networks;
  c.mtu.configured = configured_mtu;
  copy = std::move(c);
  return false;
}

}  // namespace qel::client
