/*
 * Turns typed network lists and the connection settings into the values a connect request carries.
 */
#include "qel-gui/records/connection_options.hpp"

#include "qel-core/utf8.hpp"

namespace qel::gui {

namespace {

// CIDR only: IpNetwork::parse also takes forms a user list must not.
std::optional<IpNetwork> parse_cidr(std::string_view line) {
  auto slash = line.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto net = IpNetwork::parse(line);
  if (!net) return std::nullopt;
  return net->network();
}

}  // namespace

NetworkListParse parse_network_list(std::string_view text) {
  NetworkListParse out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline still counts: substr took the rest, and the empty view ends
    // the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.empty()) continue;
    if (auto net = parse_cidr(line)) out.networks.push_back(*net);
    else out.invalid.emplace_back(line);
  }
  return out;
}

records::Options options_from_settings(const ConnectionSettings& s) {
  records::Options o;
  // For SplitFull neither branch runs, so mode and networks keep the defaults of Options.
  if (const auto* inc = std::get_if<SplitInclude>(&s.split)) {
    o.split = records::SplitMode::Include;
    o.networks = inc->networks;
  } else if (const auto* exc = std::get_if<SplitExclude>(&s.split)) {
    o.split = records::SplitMode::Exclude;
    o.networks = exc->networks;
  }
  o.local_networks = s.local_networks;
  o.bypass_local = s.bypass_local;
  o.keep_dns = s.keep_dns;
  o.allow_ipv6 = s.allow_ipv6;
  o.adblock = s.adblock;
  o.port_forward = s.port_forward;
  o.transport = s.transport;
  return o;
}

}  // namespace qel::gui
