/*
 * Builds netsh route commands as text and reads what netsh prints in return. route_script expands
 * the networks through normalize_prefixes and joins the arguments that route_command gives for
 * every resulting prefix, and netsh_output_ok judges the reply to such a batch. best_default_route
 * walks a printed route table with parse_route_line and keeps the lowest metric. The functions
 * share no state, so calls can come in any order.
 */
#include "qel-platform/windows_commands/netsh.hpp"

#include "qel-core/utf8.hpp"

namespace qel::platform {

std::vector<std::string> route_command(std::string_view verb, const IpNetwork& network, std::string_view interface,
                                       const std::optional<IpAddr>& next_hop) {
  std::vector<std::string> args;
  // Nine is the longest form: eight fixed arguments plus the metric that only "add" carries.
  args.reserve(9);
  args.emplace_back("interface");
  args.emplace_back(network.is_v4() ? "ipv4" : "ipv6");
  args.emplace_back(verb);
  args.emplace_back("route");
  args.push_back("prefix=" + network.to_string());
  args.push_back("interface=" + std::string(interface));
  // Without a next hop the unspecified address of the network's own family stands in, so a v6
  // network gets nexthop=::.
  std::string hop = next_hop ? next_hop->to_string() : (network.is_v4() ? "0.0.0.0" : "::");
  args.push_back("nexthop=" + hop);
  args.emplace_back("store=active");
  if (verb == "add") args.emplace_back("metric=1");
  return args;
}

std::string route_script(std::string_view interface, std::string_view verb, std::span<const IpNetwork> networks) {
  std::string script;
  for (const auto& network : networks) {
    for (const auto& part : normalize_prefixes(network)) {
      auto args = route_command(verb, part, interface, std::nullopt);
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) script += ' ';
        script += args[i];
      }
      script += "\r\n";
    }
  }
  return script;
}

namespace {
// Lines split at LF, with a CR before the LF dropped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    // On the last line without an LF nl is npos, and substr then takes the whole rest.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool is_ack(std::string_view s) {
  return s.size() == 3 && (s[0] == 'o' || s[0] == 'O') && (s[1] == 'k' || s[1] == 'K') && s[2] == '.';
}

std::optional<IpAddr> gateway_of(std::string_view text) {
  auto addr = IpAddr::parse(text);
  if (!addr || addr->is_unspecified()) return std::nullopt;
  return addr;
}
}  // namespace

bool netsh_output_ok(std::string_view output) {
  // Empty output counts as success: only a line that is neither blank nor "Ok." turns this false,
  // and the walk stops there.
  bool ok = true;
  for_each_line(output, [&](std::string_view line) {
    line = trim_unicode(line);
    while (line.starts_with(kNetshPrompt)) line.remove_prefix(kNetshPrompt.size());
    // Trimmed again because a space may follow the prompt: "netsh>netsh> Ok." comes down to "Ok.".
    line = trim_unicode(line);
    if (line.empty() || is_ack(line)) return true;
    ok = false;
    return false;
  });
  return ok;
}

std::optional<RouteLine> parse_route_line(std::string_view line, std::string_view prefix) {
  auto fields = split_unicode_whitespace(line);
  if (fields.size() < 6) return std::nullopt;
  if (fields[3] != prefix) return std::nullopt;
  auto metric = parse_u32_decimal(fields[2]);
  auto index = parse_u32_decimal(fields[4]);
  if (!metric || !index) return std::nullopt;
  return RouteLine{*metric, RouteHop{std::to_string(*index), gateway_of(fields[5])}};
}

std::optional<RouteHop> best_default_route(std::string_view table, bool ipv6) {
  std::string_view prefix = ipv6 ? kDefaultRouteV6 : kDefaultRouteV4;
  std::optional<RouteLine> best;
  for_each_line(table, [&](std::string_view line) {
    auto parsed = parse_route_line(line, prefix);
    // Headings, rulers and routes to other prefixes parse to nothing and are passed over.
    if (parsed && (!best || parsed->metric < best->metric)) best = std::move(parsed);
    return true;
  });
  if (!best) return std::nullopt;
  return best->hop;
}

}  // namespace qel::platform
