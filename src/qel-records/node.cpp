/*
 * Reads and writes node records through the shared JSON layer, rates how busy a node is and picks
 * the least busy one, and turns a node into a Link. Both pickers share one scan and differ only in
 * whether the allowed flag counts.
 */
#include "qel-records/node.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "qel-core/base64.hpp"

namespace qel::records {

Result<Node> Node::deserialize(std::string_view text) { return json::read_text<Node>(text); }
Result<Node> Node::from_value(const json::Value& value) { return json::read_value<Node>(value); }
std::string Node::serialize() const { return json::write_text(*this); }
Result<Nodes> Nodes::deserialize(std::string_view text) { return json::read_text<Nodes>(text); }

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above b, since the sum itself would already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::optional<Node> pick(const std::vector<Node>& nodes, bool only_allowed) {
  const Node* best = nullptr;
  std::uint64_t best_rating = 0;
  for (const auto& n : nodes) {
    if (only_allowed && !n.allowed) continue;
    auto r = load_rating(n);
    // The strict comparison keeps the earlier node on a tie, and the null check lets the first
    // candidate in even at a rating of 100.
    if (!best || r < best_rating) {
      best = &n;
      best_rating = r;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace

std::uint64_t load_rating(const Node& node) {
  // A node that reports no load rates as idle, so it wins over one with any measurable load.
  if (!node.load) return 0;
  const Load& l = *node.load;
  const std::uint64_t reported = l.score ? *l.score : std::min<std::uint64_t>(l.devices, 100);
  const std::uint64_t bits = saturating_add(l.rx_bps.value_or(0), l.tx_bps.value_or(0));
  // Percent of 1,000,000,000 bits: 300,000,000 received plus 200,000,000 sent gives 50. A
  // saturated product still divides to far more than 100 and is capped below.
  const std::uint64_t traffic = saturating_mul(bits, 100) / 1'000'000'000;
  return std::min<std::uint64_t>(std::max(reported, traffic), 100);
}

std::optional<Node> pick_least_loaded(const std::vector<Node>& nodes) { return pick(nodes, false); }
std::optional<Node> pick_node(const std::vector<Node>& nodes) { return pick(nodes, true); }

Error node_pin_error(const Node& node) { return Error(fmt::format("node {} has no valid key pin", node.name)); }

Result<Link> node_link(const Node& node) {
  auto pin = base64url_decode(node.pin);
  // The pin is first checked here, before the copy into the link's 32-byte array.
  if (!pin || pin->size() != 32) return std::unexpected(node_pin_error(node));
  Link link;
  link.host = node.host;
  link.port = node.port;
  std::copy(pin->begin(), pin->end(), link.pin.begin());
  link.sni = node.sni;
  link.token = std::string(kAccountMarker);
  return link;
}

}  // namespace qel::records
