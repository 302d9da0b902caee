/*
 * Turns a tunnel's settings and host parts into the record its session works on. The connector
 * comes first because it is the one step that reports an error, so a failure leaves no half-filled
 * record. After that, settings are copied, parts are moved in, and a missing opener or driver
 * factory is replaced by a default.
 */
#include "qel-client/run/session_setup.hpp"

#include "qel-client/manager/path_drivers.hpp"
#include "qel-client/manager/pushed_config.hpp"

namespace qel::client {

PathDrivers session_drivers(const boost::asio::any_io_executor& ex) {
  PathDrivers d = standard_path_drivers();
  // Replaces just this hook of the standard drivers. The executor is captured by value because the
  // hook is called after this function has returned.
  d.apply_name_servers = [ex](SessionRecord& s) { apply_name_servers(s, ex); };
  return d;
}

Result<std::shared_ptr<SessionRecord>> make_session_record(const TunnelSettings& settings, SessionParts parts,
                                                           const boost::asio::any_io_executor& ex) {
  auto connector = transport::Connector::make(settings.trust, settings.transport, settings.transport_mode);
  if (!connector) return fail(std::move(connector.error()));

  auto s = std::make_shared<SessionRecord>(settings.identity);
  s->server_name = settings.server_name;
  s->connector = std::make_shared<const transport::Connector>(std::move(*connector));
  s->transport_options = settings.transport;
  s->transport_mode = settings.transport_mode;
  s->endpoint = settings.server_address;
  s->trust = settings.trust;
  s->set_allowed_networks(settings.allowed_networks);
  s->set_addresses(settings.addresses);
  s->excluded_prefixes = settings.excluded_networks;
  s->extra_prefixes = settings.blocked_networks;
  s->set_blocked_networks(settings.blocked_networks);
  s->route_plan = settings.allowed_networks;
  // Clamped while still 64 bits wide, then narrowed: 0 becomes 1, 3 stays 3, 9 becomes 4.
  // Narrowing first would turn 4294967296 into 0, and so into 1 instead of 4.
  s->connections = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(settings.connections, 1, 4));
  s->probe_interval = settings.probe_interval;
  s->fail_threshold = settings.fail_threshold;
  s->recover_threshold = settings.recover_threshold;
  s->padding_enabled = settings.padding_enabled;
  s->padding_budget_percent = settings.padding_budget_percent;
  s->preference = settings.preference;
  s->configured_name_servers = settings.name_servers;
  s->configured_mtu = settings.mtu;
  s->minimum_mtu = settings.minimum_mtu;
  s->status = settings.status;
  s->steering = std::move(parts.steering);
  s->readmit = std::move(parts.readmit);
  s->adapter = std::move(parts.adapter);
  s->host = std::move(parts.host);
  s->clock = parts.clock;
  s->downlink_executor = std::move(parts.downlink);
  // clock must not be null: the default opener is built from the object it points to.
  s->opener = parts.opener ? std::move(parts.opener) : direct_opener(*parts.clock);
  // A supplied factory replaces the whole driver set, including the name server hook.
  s->drivers = parts.drivers ? parts.drivers(ex) : session_drivers(ex);
  return s;
}

}  // namespace qel::client
