#pragma once
// Node records as the control plane announces them, and the node choices
// that rate their load.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-records/json/record.hpp"
#include "qel-records/link.hpp"
#include "qel-core/error.hpp"

namespace qel::records {

struct Load {
  std::uint64_t sessions = 0;
  std::uint64_t devices = 0;
  std::optional<std::uint64_t> cpu;
  std::optional<std::uint64_t> score;
  std::optional<std::uint64_t> rx_bps;
  std::optional<std::uint64_t> tx_bps;

  friend bool operator==(const Load&, const Load&) = default;
};

struct Node {
  std::string id;
  std::string name;
  std::string region;
  std::string host;
  std::uint16_t port = 0;
  std::string pin;  // unpadded URL-safe Base64 of 32 bytes, checked when used
  std::string sni;
  bool udp = false;
  bool tcp = false;
  std::optional<Load> load;
  bool allowed = true;
  std::string tier;
  std::optional<std::string> required_plan;

  // From a whole body (faults with their position).
  static Result<Node> deserialize(std::string_view text);
  // From a value buffered with its enclosing record (faults without position).
  static Result<Node> from_value(const json::Value& value);
  std::string serialize() const;

  friend bool operator==(const Node&, const Node&) = default;
};

struct Nodes {
  std::vector<Node> nodes;

  static Result<Nodes> deserialize(std::string_view text);
  friend bool operator==(const Nodes&, const Nodes&) = default;
};

// Busyness in percent, 0 to 100: the larger of the reported figure (score,
// else devices up to 100) and the traffic figure, with saturating sums so a
// huge report rates busy rather than wrapping to idle.
std::uint64_t load_rating(const Node& node);

// The first node with the strictly lowest rating; allowed is not looked at.
std::optional<Node> pick_least_loaded(const std::vector<Node>& nodes);
// As pick_least_loaded, passing over nodes the account may not use.
std::optional<Node> pick_node(const std::vector<Node>& nodes);

// Tells the node that the control plane admitted the device: the token of
// every account connection, the one the nodes expect.
inline constexpr std::string_view kAccountMarker = "control";

// "node {} has no valid key pin", with the node's name.
Error node_pin_error(const Node& node);

// The node as a link: its host and port, its pin (URL-safe Base64 of 32
// bytes), its sni and the account marker as the token.
Result<Link> node_link(const Node& node);

}  // namespace qel::records

namespace qel::records::json {

template <>
struct Record<Load> {
  static constexpr std::string_view name = "Load";
  static constexpr bool array_form = true;
  static constexpr unsigned opt = optional | tail;
  static constexpr auto fields = std::tuple{
      field("sessions", &Load::sessions, opt), field("devices", &Load::devices, opt),
      field("cpu", &Load::cpu, opt),           field("score", &Load::score, opt),
      field("rx_bps", &Load::rx_bps, opt),     field("tx_bps", &Load::tx_bps, opt),
  };
};

template <>
struct Record<Node> {
  static constexpr std::string_view name = "Node";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("id", &Node::id),
      field("name", &Node::name),
      field("region", &Node::region),
      field("host", &Node::host),
      field("port", &Node::port),
      field("pin", &Node::pin),
      field("sni", &Node::sni),
      field("udp", &Node::udp),
      field("tcp", &Node::tcp),
      field("load", &Node::load, optional),
      field("allowed", &Node::allowed, optional | tail),
      field("tier", &Node::tier, optional | tail),
      field("required_plan", &Node::required_plan, optional | tail),
  };
};

template <>
struct Record<Nodes> {
  static constexpr std::string_view name = "Nodes";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("nodes", &Nodes::nodes)};
};

}  // namespace qel::records::json
