/*
 * Turns window requests into changes of the shared run list: connecting and holding add a run,
 * while steering, session tokens and disconnects act on entries already there. Both ways of adding
 * check the list under the lock, prepare the run without it, check again before registering, and
 * only then give the run to spawn_run. An entry keeps the status, steering and stop handles its
 * run was made with, and later requests reach the run through them.
 */
#include "qel-client/service/handlers.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "qel-client/service/constants.hpp"
#include "qel-client/service/run_watch.hpp"
#include "qel-records/debug_text.hpp"
#include "qel-core/fs.hpp"
#include "qel-core/utf8.hpp"
#include "qel-observe/log.hpp"

namespace qel::client::service {

using observe::Field;

records::WireError service_refusal(records::ServiceCode code, std::string text) {
  return records::WireError::from_error(service_error(code, std::move(text)));
}

records::WireError no_such_run_error(std::uint64_t run) {
  return service_refusal(records::ServiceCode::Invalid, fmt::format("nothing runs as {}", run));
}

namespace {

// The caller holds shared.mu. Hold runs do not count, so a connection may start while one holds
// the network; a cancelled connection counts for as long as its entry is listed.
bool has_tunnel_run(const ServiceShared& shared) {
  return std::any_of(shared.runs.begin(), shared.runs.end(), [](const RunEntry& e) { return !e.hold_run; });
}

records::WireError invalid(const Error& e) { return service_refusal(records::ServiceCode::Invalid, e.display()); }

Result<std::shared_ptr<const core::Identity>> identity_of(std::string_view text) {
  auto id = core::Identity::from_base64(text);
  if (!id) return std::unexpected(std::move(id.error()).context("the device key is not valid"));
  return std::make_shared<const core::Identity>(std::move(*id));
}

}  // namespace

Reply<std::uint64_t> handle_connect(const std::shared_ptr<ServiceShared>& shared, records::Connect request,
                                    std::optional<uid_t> owner) {
  const records::WireError busy = service_refusal(records::ServiceCode::Busy, "another connection is running");
  {
    // An early refusal spares the parsing, folder and client work below. The lock is dropped
    // again, so this check reserves nothing.
    std::lock_guard lock(shared->mu);
    if (has_tunnel_run(*shared)) return std::unexpected(busy);
  }
  auto& opts = request.options;
  // Each list may hold 1024 entries; 1025 are refused. The count comes before a full split clears
  // networks, so an oversized list is refused even where it would go unused.
  if (opts.networks.size() > kMaxNetworks || opts.local_networks.size() > kMaxNetworks)
    return std::unexpected(service_refusal(records::ServiceCode::Invalid, "too many networks"));
  if (opts.split == records::SplitMode::Full) opts.networks.clear();

  std::optional<RunTarget> target;
  std::string node_id;
  std::shared_ptr<AccountClient> control;
  if (auto* link = std::get_if<records::Target::Link>(&request.target.body)) {
    auto parsed = shared->seam.parse_link(trim_unicode(link->link));
    if (!parsed) return std::unexpected(invalid(std::move(parsed.error()).context("the connection link is not valid")));
    auto id = identity_of(link->identity);
    if (!id) return std::unexpected(invalid(id.error()));
    target = RunTarget{RunTarget::Link{std::move(*parsed), std::move(*id)}};
  } else {
    auto& acct = std::get<records::Target::Account>(request.target.body);
    node_id = acct.node.id;
    auto id = identity_of(acct.identity);
    if (!id) return std::unexpected(invalid(id.error()));
    auto folder = shared->state_dir / "account";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(invalid(core::io_error(ec).context(fmt::format("creating {}", folder.native()))));
    std::string addresses;
    for (const auto& a : acct.control) addresses += (addresses.empty() ? "" : ",") + a;
    auto opened = shared->seam.open_account(addresses, *id, folder);
    if (!opened) return std::unexpected(invalid(opened.error()));
    control = std::move(*opened);
    // Comes before the run's target takes the control plane, so the run starts with this request's
    // token in force.
    control->adopt_session(acct.session);
    // Only the check counts: the result is dropped and the run gets the node itself.
    auto checked = records::node_link(acct.node);
    if (!checked) return std::unexpected(invalid(checked.error()));
    target = RunTarget{RunTarget::Account{control->control_plane(), acct.node, std::move(*id)}};
  }

  auto status = records::watch_channel();
  SteerChannels steering;
  core::CancelToken stop;
  // Made without the lock. If the second check refuses, the run is destroyed here and spawn_run
  // does not see it.
  auto run = shared->system->start_connect_run(std::move(*target), std::move(opts), request.kill_switch,
                                               request.exempt, status, steering, stop);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared->mu);
    // A second connect may have registered since the first check.
    if (has_tunnel_run(*shared)) return std::unexpected(busy);
    id = shared->next_run_id.fetch_add(1);
    // A connect overrides a release still pending from an earlier disconnect; left set, the flag
    // would let the kill switch go when this run ends.
    shared->release_when_idle = false;
    shared->runs.push_back(RunEntry{std::nullopt, node_id, status, steering, stop, id, control, false, owner});
  }
  observe::log_info(kTarget,
                    {Field{"run", std::to_string(id)}, Field{"node", node_id},
                     Field{"kill_switch", request.kill_switch ? "true" : "false"},
                     Field{"held", request.exempt ? "true" : "false"}},
                    "connecting");
  spawn_run(shared, id, status, std::move(run));
  return id;
}

// A hold run that is cancelled but still listed is passed over, so a hold asked for while the old
// one winds down gets a new run. A reused run keeps the cause it was started with.
std::uint64_t handle_hold(const std::shared_ptr<ServiceShared>& shared, records::HoldCause cause) {
  auto live_hold = [&]() -> std::optional<std::uint64_t> {
    for (const auto& e : shared->runs)
      if (e.hold_run && !e.stop.is_cancelled()) return e.id;
    return std::nullopt;
  };
  {
    std::lock_guard lock(shared->mu);
    if (auto id = live_hold()) return *id;
  }
  auto status = records::watch_channel();
  core::CancelToken stop;
  auto run = shared->system->hold_network(status, stop);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared->mu);
    // Two hold requests never both register a run.
    if (auto live = live_hold()) return *live;
    id = shared->next_run_id.fetch_add(1);
    shared->runs.push_back(RunEntry{cause, "", status, SteerChannels{}, stop, id, nullptr, true, std::nullopt});
  }
  observe::log_warn(kTarget, {Field{"run", std::to_string(id)}, Field{"cause", records::render_text(cause)}},
                    "the kill switch holds the network");
  spawn_run(shared, id, status, std::move(run));
  return id;
}

Reply<void> handle_steer(ServiceShared& shared, std::uint64_t run, records::SteerAction action) {
  std::lock_guard lock(shared.mu);
  for (auto& e : shared.runs) {
    if (e.id != run) continue;
    e.steering.bump(action);
    return {};
  }
  return std::unexpected(no_such_run_error(run));
}

void handle_session(ServiceShared& shared, std::string_view token, std::optional<uid_t> from) {
  const bool root = from && *from == 0;
  bool skipped = false;
  {
    std::lock_guard lock(shared.mu);
    for (auto& e : shared.runs) {
      if (!e.control) continue;
      // The test of from is needed because two empty optionals compare equal: without it, a sender
      // of unknown uid would match a run with no owner.
      if (root || (from && e.owner == from)) e.control->adopt_session(token);
      else skipped = true;
    }
  }
  if (skipped)
    observe::log_warn(kTarget, {Field{"uid", from ? std::to_string(*from) : std::string("unknown")}},
                      "a session token for another user's run; ignored");
}

bool handle_disconnect(ServiceShared& shared, const records::Request::Disconnect& request) {
  bool now = false;
  {
    std::lock_guard lock(shared.mu);
    for (auto& e : shared.runs)
      if (!request.run || *request.run == e.id) e.stop.cancel();
    // The release concerns the whole list even when one run is named: with runs 3 and 4 and a
    // request for 3, the flag stays set while 4 goes on.
    if (request.release_kill_switch) {
      shared.release_when_idle = true;
      if (shared.runs.empty()) {
        // With no run left there is none whose end would act on the flag, and it could still be
        // set when a later hold run ends. It is cleared and the caller told to release now.
        shared.release_when_idle = false;
        now = true;
      }
    }
  }
  observe::log_info(kTarget,
                    {Field{"run", request.run ? std::to_string(*request.run) : std::string("none")},
                     Field{"release", request.release_kill_switch ? "true" : "false"}},
                    "disconnecting");
  return now;
}

// Only signals the stop: the entries stay listed, but handle_hold no longer takes them for live.
void stop_hold_runs(ServiceShared& shared) {
  std::lock_guard lock(shared.mu);
  for (auto& e : shared.runs)
    if (e.hold_run) e.stop.cancel();
}

}  // namespace qel::client::service
