/*
 * Runs one connection for an account, from asking the control plane for permission to giving it
 * back. run_account first collects the control-plane addresses the kill switch must let through,
 * then hands over to connect_via_control_plane, then disconnects. That middle part is a loop: each
 * round obtains a grant (a fresh one through admit, or one left by a reassignment), builds a
 * tunnel from it and waits until the tunnel has ended and been torn down. How the tunnel ended
 * decides between returning, building again at once, and checking the account before a new
 * admission.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/run/account_run.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "qel-control/control_plane.hpp"
#include "qel-control/state_dir.hpp"
#include "qel-client/enroll/readmit.hpp"
#include "qel-records/run_errors.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-client/run/bring_up.hpp"
#include "qel-client/run/start_run.hpp"
#include "qel-client/system/server_past.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/base64.hpp"
#include "qel-observe/log.hpp"

namespace qel::client {

namespace asio = boost::asio;
using observe::Field;

namespace {

// The admission and the enrollment that follows it, in this order.
asio::awaitable<Result<EnrollmentCache>> admit(const EnrollFn& enroll_fn, control::ControlPlane& control,
                                               const records::Node& node, SocketAddr server, records::Link link,
                                               core::Identity identity, transport::TransportOptions options,
                                               records::Transport transport) {
  // The control plane must agree before the node is contacted; when it refuses, its error is
  // returned and no enrollment is tried.
  auto asking = control.connect(node.id);
  auto admitted = co_await std::move(asking);
  if (!admitted) co_return fail(std::move(admitted.error()));
  // A supplied function takes the place of the built-in enroll. Link and identity are moved in
  // both branches, which is fine because only one of them runs.
  if (enroll_fn) {
    auto enrolling = enroll_fn(server, std::move(link), std::move(identity), options, control::host_name(), transport);
    co_return co_await std::move(enrolling);
  }
  auto enrolling = enroll(server, std::move(link), std::move(identity), options, control::host_name(), transport);
  co_return co_await std::move(enrolling);
}

// Returns success when the tunnel ended without error or a stop came during admission. A failure
// comes back as it was, except where the account check gives a more precise reason. The host,
// request and target are held by reference across every wait, so the caller must keep them alive
// until this completes.
asio::awaitable<Result<void>> connect_via_control_plane(RunHost& host, const EnrollFn& enroll_fn, RunRequest& req,
                                                        RunTarget::Account& target) {
  auto link = records::node_link(target.node);
  if (!link) co_return fail(std::move(link.error()));
  // Resolved once, ahead of the loop: later rounds and the readmit function use this same server
  // address.
  auto resolving = resolve_endpoint(host.resolve, Endpoint{link->host, link->port}, req.kill_switch);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return fail(resolution_error(std::move(resolved.error()), req));
  const SocketAddr server = *resolved;
  const core::Identity identity = target.control->identity();
  const auto transport = enrollment_transport_options();
  // Both objects are shared with the readmit function built in each round. Through them a
  // readmission inside a running tunnel and this loop see the same admission times and the same
  // follow-up configuration.
  auto admission_mark = std::make_shared<AdmissionMark>();
  auto next_enrollment = std::make_shared<NextEnrollment>();
  std::optional<EnrollmentCache> pending;

  for (;;) {
    // Repeated in each round, before anything is sent to the node.
    auto letting = let_server_past(*host.steps, server, req.hosts);
    co_await std::move(letting);

    // Taking the pending grant empties it, so a reassigned configuration serves one round only. If
    // that round ends in a rejection, the next one asks for a new admission.
    std::optional<EnrollmentCache> grant = std::exchange(pending, std::nullopt);
    if (!grant) {
      req.status.set_detail(records::phase::Enrolling{});
      auto admitting = admit(enroll_fn, *target.control, target.node, server, *link, identity, transport,
                             req.options.transport);
      auto until = core::until_cancelled(req.stop, std::move(admitting));
      // Two layers: the outer one is empty when the stop came first, which counts as a normal end;
      // the inner one holds the grant or the admission error.
      auto admitted = co_await std::move(until);
      if (!admitted) co_return Result<void>{};
      if (!*admitted) co_return fail(std::move(admitted->error()));
      grant = std::move(**admitted);
      observe::log_info(kSystemTarget, {Field{"node", target.node.name}, Field{"addresses", list_text(grant->addresses)}},
                        "admitted by the node");
    }
    // A grant carried over from a reassignment is marked as well, on the same clock that
    // count_rejection is given further down.
    admission_mark->admitted(host.clock->now());

    TunnelTarget tunnel_target{records::server_name(*link), link->pin};
    // Identity, transport and options are passed on without being moved from, since another round
    // may need them again.
    TunnelRequest tunnel(
        tunnel_config_from_admission(tunnel_target, server, identity, transport, req.options, *grant, req.status));
    tunnel.hosts = req.hosts;
    tunnel.kill_switch = req.kill_switch;
    tunnel.addresses = grant->addresses;
    tunnel.steering = req.steering;
    tunnel.stop = req.stop;
    // An account's grant is never written to "enrollment.toml".
    tunnel.readmit = make_readmit_fn(ReadmitContext{.server = server,
                                                    .link = *link,
                                                    .identity = identity,
                                                    .transport_options = transport,
                                                    .options = req.options,
                                                    .device_name = control::host_name(),
                                                    .enrollment_path = std::nullopt,
                                                    .admission_mark = admission_mark,
                                                    .next_enrollment = next_enrollment,
                                                    .deps = EnrollDeps{host.clock, nullptr}});
    // Returns only after the tear-down, so a further round never overlaps with the adapter of the
    // previous one.
    auto bringing = bring_up_tunnel(host, std::move(tunnel));
    auto ended = co_await std::move(bringing);
    if (ended) co_return ended;

    if (ended.error().root_as<Reassigned>()) {
      // Without a stored configuration the error falls through to the rejection test below, so it
      // is not retried on the strength of the reassignment alone.
      if (auto next = next_enrollment->take()) {
        observe::log_info(kSystemTarget, {Field{"node", target.node.name}, Field{"addresses", list_text(next->addresses)}},
                          "the node assigned another configuration, building the tunnel anew");
        pending = std::move(next);
        continue;
      }
    }
    // Only a rejection by the node leads to the account check; any other error ends the run
    // unchanged.
    if (!ended.error().find<records::Rejected>()) co_return ended;

    auto reading = target.control->get_me();
    auto me = co_await std::move(reading);
    if (!me) co_return fail(std::move(me.error()));
    if (!me->entitlement) co_return fail(records::session_end_error(records::SessionEnd::PlanEnded));
    // False when the account reply names no device, when the named device is not in the list, or
    // when it is listed as offline. All three end the run as Replaced.
    const bool online =
        me->device_id && std::any_of(me->devices.begin(), me->devices.end(),
                                     [&](const records::Device& d) { return d.id == *me->device_id && d.online; });
    if (!online) co_return fail(records::session_end_error(records::SessionEnd::Replaced));
    // Reached with a valid plan and the device online, so the account gives no reason for the
    // rejection. Once the mark refuses to count another one, the run ends with the node's error;
    // otherwise the loop goes round with nothing pending and admits anew.
    if (!admission_mark->count_rejection(host.clock->now()))
      co_return fail(std::move(ended.error()).context(std::string(kKeepsTurningAway)));
    observe::log_warn(kSystemTarget, "the node no longer recognizes this device, asking to be admitted again");
  }
}

}  // namespace

// Entries that do not parse as a URL or have no host are skipped, so the result may be empty. Two
// entries for one host add its addresses twice, and the final sorting step removes the repeats.
asio::awaitable<std::vector<IpAddr>> control_plane_addresses(RunHost& host, const control::ControlPlane& control,
                                                             bool keep) {
  std::vector<IpAddr> out;
  for (const auto& address : control.addresses_in_order()) {
    auto url = boost::urls::parse_uri(address);
    if (!url || url->host().empty()) continue;
    auto resolving = resolve_remembered(host.resolve, std::string(url->host()), 443, keep);
    for (const auto& a : co_await std::move(resolving)) out.push_back(a.ip);
  }
  co_return sorted_addresses(std::move(out));
}

asio::awaitable<Result<void>> run_account(RunHost& host, const EnrollFn& enroll, RunRequest& req,
                                          RunTarget::Account target) {
  // The addresses are needed when this run wants the kill switch or when one is already engaged. A
  // check that fails counts as not engaged.
  bool let_hosts = req.kill_switch;
  if (!let_hosts) {
    auto checking = host.steps->engaged_check();
    auto engaged = co_await std::move(checking);
    let_hosts = engaged && *engaged;
  }
  if (let_hosts) {
    auto resolving = control_plane_addresses(host, *target.control, req.kill_switch);
    auto hosts = co_await std::move(resolving);
    // Must happen before the connection starts, because the request's hosts go to let_server_past
    // and into each tunnel request. Hosts already in the request are kept.
    req.hosts.insert(req.hosts.end(), hosts.begin(), hosts.end());
    req.hosts = sorted_addresses(std::move(req.hosts));
  }
  auto connecting = connect_via_control_plane(host, enroll, req, target);
  auto result = co_await std::move(connecting);

  // The admission goes back whatever the run's result, within 5 s.
  auto giving = target.control->disconnect();
  // Also reached when the run failed before any admission. The outer layer is empty on a timeout,
  // the inner one carries the control plane's error; both are only logged, so the caller still
  // gets the run's own result.
  auto limited = core::with_timeout(*host.clock, kGiveBackLimit, std::move(giving));
  auto given = co_await std::move(limited);
  if (!given)
    observe::log_warn(kSystemTarget, "giving back the permission to connect timed out");
  else if (!*given)
    observe::log_warn(kSystemTarget, {Field{"error", given->error().display()}},
                      "could not give back the permission to connect");
  co_return result;
}

}  // namespace qel::client
