#pragma once
// Fixtures of the home area's tests: nodes, account records and the looks
// a connection can have without a run behind it.

#include <chrono>
#include <optional>
#include <string>

#include "qel-records/account.hpp"
#include "qel-records/node.hpp"
#include "qel-gui/account/state.hpp"

namespace qel::gui::test {

inline records::Node home_node(std::string id, std::string name, std::string region, std::string host,
                               std::optional<std::uint64_t> score = std::nullopt, bool allowed = true) {
  records::Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.region = std::move(region);
  n.host = std::move(host);
  n.port = 443;
  n.udp = n.tcp = true;
  n.allowed = allowed;
  if (score) {
    n.load = records::Load{};
    n.load->score = score;
  }
  return n;
}

inline std::int64_t unix_now(account::AccountState const& a) {
  return std::chrono::duration_cast<std::chrono::seconds>(a.clock->wall_now().time_since_epoch()).count();
}

// A registered member with a plan, on a Tokyo node.
inline void member_with_plan(account::AccountState& a) {
  records::Me me;
  me.user.id = "u-1001";
  me.user.kind = "email";
  me.user.email = "ann@example.com";
  me.device_id = "dev-1";
  records::Entitlement e;
  e.plan = "Pro";
  e.expires_at = unix_now(a) + 5 * 86400 + 600;
  e.traffic_left = std::int64_t(5) << 30;
  me.entitlement = e;
  a.me = me;
  a.stale = false;
  a.nodes = {home_node("n1", "tokyo-01", "jp-tokyo", "203.0.113.7", 42),
             home_node("n2", "singapore-01", "sg", "203.0.113.9", 90)};
  a.chosen_node = "n1";
}

}  // namespace qel::gui::test
