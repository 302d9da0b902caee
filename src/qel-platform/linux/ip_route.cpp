/*
 * Builds argument lists for the ip tool and reads its answers, without running anything itself.
 * Single and batched route changes share one argument builder, so both follow the same
 * replace-or-delete rule. The JSON readers go through two helpers that turn malformed text or a
 * route without a device into an empty result, not an exception.
 */
#include "qel-platform/linux/ip_route.hpp"

#include <nlohmann/json.hpp>

#include "qel-core/utf8.hpp"
#include "qel-platform/command_runner.hpp"

namespace qel::platform {

std::vector<std::string> ip_route_args(std::string_view verb, const IpNetwork& network, std::string_view device,
                                       const std::optional<IpAddr>& next_hop) {
  bool remove = verb == "delete";
  std::vector<std::string> args{"route", remove ? "del" : "replace", network.to_string()};
  if (next_hop) {
    args.emplace_back("via");
    args.push_back(next_hop->to_string());
  }
  args.emplace_back("dev");
  args.emplace_back(device);
  // A delete names no metric, so the match is not limited to metric 1.
  if (!remove) {
    args.emplace_back("metric");
    args.emplace_back("1");
  }
  return args;
}

std::string ip_route_batch(std::string_view device, std::string_view verb, std::span<const IpNetwork> networks) {
  std::string script;
  for (const auto& network : networks)
    for (const auto& part : normalize_prefixes(network)) {
      // ip -batch reads one command per line, without the leading "ip".
      script += join_args(ip_route_args(verb, part, device, std::nullopt));
      script += '\n';
    }
  return script;
}

bool ip_batch_output_ok(std::string_view output) { return trim_unicode(output).empty(); }

std::vector<std::string> ip_default_route_args(bool ipv6) {
  return {"-j", ipv6 ? "-6" : "-4", "route", "show", "default"};
}

std::vector<std::string> ip_route_get_args(const IpAddr& destination) {
  return {"-j", "route", "get", destination.to_string()};
}

namespace {

std::optional<nlohmann::json> parse_array(std::string_view text) {
  // The false turns parse exceptions off; bad text comes back as a discarded value.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return std::nullopt;
  return json;
}

std::optional<RouteHop> hop_of(const nlohmann::json& route) {
  if (!route.is_object()) return std::nullopt;
  auto dev = route.find("dev");
  if (dev == route.end() || !dev->is_string() || dev->get_ref<const std::string&>().empty()) return std::nullopt;
  RouteHop hop{dev->get<std::string>(), std::nullopt};
  auto gw = route.find("gateway");
  if (gw != route.end() && gw->is_string()) {
    auto addr = IpAddr::parse(gw->get_ref<const std::string&>());
    // A gateway that is missing, unreadable or all zeros does not reject the route: the hop then
    // has just its device.
    if (addr && !addr->is_unspecified()) hop.gateway = *addr;
  }
  return hop;
}

}  // namespace

std::optional<RouteHop> parse_ip_default_routes(std::string_view json) {
  auto routes = parse_array(json);
  if (!routes) return std::nullopt;
  std::optional<RouteHop> best;
  std::uint64_t best_metric = 0;
  for (const auto& route : *routes) {
    if (!route.is_object()) continue;
    auto dst = route.find("dst");
    if (dst == route.end() || !dst->is_string() || dst->get_ref<const std::string&>() != "default") continue;
    auto type = route.find("type");
    // Default routes can also be of a type such as unreachable or blackhole, which lead nowhere; a
    // route without a type counts as unicast.
    if (type != route.end() && (!type->is_string() || type->get_ref<const std::string&>() != "unicast")) continue;
    std::uint64_t metric = 0;
    auto m = route.find("metric");
    if (m != route.end()) {
      // A missing metric counts as 0 and so beats the others; a negative, fractional or text
      // metric skips the route.
      if (!m->is_number_unsigned()) continue;
      metric = m->get<std::uint64_t>();
    }
    auto hop = hop_of(route);
    if (!hop) continue;
    // The strict comparison keeps the earliest among equals: of metrics 100, 50, 50 the second
    // route wins.
    if (!best || metric < best_metric) {
      best = std::move(hop);
      best_metric = metric;
    }
  }
  return best;
}

std::optional<RouteHop> parse_ip_route_get(std::string_view json) {
  auto routes = parse_array(json);
  if (!routes || routes->empty()) return std::nullopt;
  return hop_of(routes->front());
}

// Depends on the wording ip prints to its standard error. An error that carries no CommandFailed,
// such as a tool that could not be started, gives false.
bool route_change_already_done(std::string_view verb, const Error& error) {
  const auto* failed = error.find<CommandFailed>();
  if (!failed) return false;
  std::string_view err = failed->err;
  if (verb == "delete") return err.find("No such process") != std::string_view::npos;
  return err.find("File exists") != std::string_view::npos;
}

}  // namespace qel::platform
