#pragma once
// The kill switch's persisted state: what it lets through and the names it
// resolved, as one line of compact JSON.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-records/json/record.hpp"
#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"

namespace qel::records {

struct Allow {
  std::optional<std::string> tunnel_interface;
  std::vector<SocketAddr> endpoints;
  std::vector<IpAddr> hosts;
  std::vector<IpNetwork> local_networks;  // host bits kept as written

  static Result<Allow> deserialize(std::string_view text);
  std::string serialize() const;
  friend bool operator==(const Allow&, const Allow&) = default;
};

struct State {
  Allow allow;
  std::optional<std::string> pf_token;  // carried as read
  std::optional<std::string> backend;   // carried as read
  std::map<std::string, std::vector<IpAddr>> names;

  static Result<State> deserialize(std::string_view text);
  std::string serialize() const;
  friend bool operator==(const State&, const State&) = default;
};

}  // namespace qel::records

namespace qel::records::json {

template <>
struct Record<Allow> {
  static constexpr std::string_view name = "Allow";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("tunnel_interface", &Allow::tunnel_interface, optional),
      field("endpoints", &Allow::endpoints),
      field("hosts", &Allow::hosts),
      field("local_networks", &Allow::local_networks),
  };
};
template <>
struct Record<State> {
  static constexpr std::string_view name = "State";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("allow", &State::allow, optional | tail),
      field("pf_token", &State::pf_token, optional | tail | secret),
      field("backend", &State::backend, optional | tail),
      field("names", &State::names, optional | tail),
  };
};

}  // namespace qel::records::json
