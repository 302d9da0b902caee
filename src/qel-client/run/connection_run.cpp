/*
 * Carries one connection from its target to the end of its last tunnel. A link target is resolved
 * once and then loops: let the server past, find or obtain an enrollment, build a tunnel from it
 * and wait for that tunnel to end. The tunnel's error decides whether to go round again: a
 * reassignment brings the next enrollment in memory, a refused cached one leads to enrolling
 * afresh, and other outcomes become the run's result. The admission mark and the next-enrollment
 * slot are shared with the readmit function of each tunnel, so they live across passes. An account
 * target is handed to run_account.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/run/connection_run.hpp"

#include "qel-control/state_dir.hpp"
#include "qel-client/enroll/enrollment_store.hpp"
#include "qel-client/run/account_run.hpp"
#include "qel-client/enroll/readmit.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-client/run/bring_up.hpp"
#include "qel-client/system/server_past.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/log.hpp"

namespace qel::client {

namespace asio = boost::asio;
using observe::Field;

namespace {

// enroll_fn is held by reference, so the caller must keep it alive until the result is in; the
// other arguments belong to this coroutine. An empty function falls back to enroll.
asio::awaitable<Result<EnrollmentCache>> enroll_with(const EnrollFn& enroll_fn, SocketAddr server, records::Link link,
                                                     core::Identity identity, transport::TransportOptions options,
                                                     std::string name, records::Transport transport) {
  if (enroll_fn) {
    auto enrolling = enroll_fn(server, std::move(link), std::move(identity), options, std::move(name), transport);
    co_return co_await std::move(enrolling);
  }
  auto enrolling = enroll(server, std::move(link), std::move(identity), options, std::move(name), transport);
  co_return co_await std::move(enrolling);
}

}  // namespace

Error resolution_error(Error e, const RunRequest& request) {
  if (!request.mark_setup_step) return e;
  return records::with_setup_step(std::move(e), records::SetupStep::Resolve);
}

namespace {

asio::awaitable<Result<void>> run_link(RunHost& host, const EnrollFn& enroll_fn, RunRequest& req,
                                       RunTarget::Link target) {
  // The link target must carry an identity here. It is copied because each pass of the loop uses
  // it again.
  const core::Identity identity = *target.identity;
  // Resolved before the loop, so every pass, and each tunnel it builds, uses this same server
  // address.
  auto resolving = resolve_endpoint(host.resolve, Endpoint{target.link.host, target.link.port}, req.kill_switch);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return fail(resolution_error(std::move(resolved.error()), req));
  const SocketAddr server = *resolved;
  const auto transport = enrollment_transport_options();
  const auto owner = EnrollmentOwner::of(target.link, identity);
  auto admission_mark = std::make_shared<AdmissionMark>();
  auto next_enrollment = std::make_shared<NextEnrollment>();
  std::optional<EnrollmentCache> pending;
  bool from_cache = true;
  // A cache that could not be removed after a rejection is not read again:
  // the next pass enrolls afresh instead of reloading the refused grant.
  bool skip_cache = false;

  for (;;) {
    // Comes before the enrollment as well as the tunnel, because both have to reach the server.
    auto letting = let_server_past(*host.steps, server, req.hosts);
    co_await std::move(letting);

    // Emptying pending limits a reassigned enrollment to a single pass. It also takes precedence
    // over whatever is cached on disk.
    std::optional<EnrollmentCache> enrollment = std::exchange(pending, std::nullopt);
    // The exchange clears skip_cache as it reads it, so only one pass ignores the file.
    if (!enrollment && !std::exchange(skip_cache, false)) enrollment = load_enrollment(req.enrollment_path, owner);
    if (!enrollment) {
      from_cache = false;
      req.status.set_detail(records::phase::Enrolling{});
      auto enrolling =
          enroll_with(enroll_fn, server, target.link, identity, transport, control::host_name(), req.options.transport);
      auto until = core::until_cancelled(req.stop, std::move(enrolling));
      auto enrolled = co_await std::move(until);
      // The outer value is empty when the stop came first, which counts as success; the inner one
      // holds the enrollment's own error.
      if (!enrolled) co_return Result<void>{};
      if (!*enrolled) co_return fail(std::move(enrolled->error()));
      enrollment = std::move(**enrolled);
      // A failed save costs only the cache: this run goes on with the enrollment it holds in
      // memory.
      if (auto saved = save_enrollment(*enrollment, owner, req.enrollment_path); !saved)
        observe::log_warn(kSystemTarget, {Field{"error", saved.error().display()}}, "could not cache the enrollment");
      observe::log_info(kSystemTarget,
                        {Field{"addresses", list_text(enrollment->addresses)},
                         Field{"routes", list_text(enrollment->routes)}},
                        "configuration received from the server");
    }
    // Stamped on every pass, for a cached enrollment as well as a fresh one, before the tunnel
    // that shares the mark starts.
    admission_mark->admitted(host.clock->now());

    TunnelTarget tunnel_target{server_name(target.link), target.link.pin};
    TunnelRequest tunnel(tunnel_config_from_admission(tunnel_target, server, identity, transport, req.options,
                                                      *enrollment, req.status));
    tunnel.hosts = req.hosts;
    tunnel.kill_switch = req.kill_switch;
    tunnel.addresses = enrollment->addresses;
    tunnel.steering = req.steering;
    tunnel.stop = req.stop;
    ReadmitContext context{.server = server,
                           .link = target.link,
                           .identity = identity,
                           .transport_options = transport,
                           .options = req.options,
                           .device_name = control::host_name(),
                           .enrollment_path = req.enrollment_path,
                           .admission_mark = admission_mark,
                           .next_enrollment = next_enrollment,
                           .deps = EnrollDeps{host.clock, nullptr}};
    tunnel.readmit = make_readmit_fn(std::move(context));
    auto bringing = bring_up_tunnel(host, std::move(tunnel));
    auto ended = co_await std::move(bringing);
    if (ended) co_return ended;

    if (ended.error().root_as<Reassigned>()) {
      // With no enrollment waiting in the slot, control falls through to the checks below and the
      // error may end the run.
      if (auto next = next_enrollment->take()) {
        observe::log_info(kSystemTarget,
                          {Field{"addresses", list_text(next->addresses)},
                           Field{"routes", list_text(next->routes)}},
                          "the server assigned another configuration, building the tunnel anew");
        pending = std::move(next);
        from_cache = false;
        continue;
      }
    }
    // from_cache never returns to true once cleared, so a rejection is retried only while the
    // cached enrollment is in use. A device refused with a fresh or reassigned enrollment gets
    // that error as the run's result instead of looping.
    if (ended.error().find<records::Rejected>() && from_cache) {
      observe::log_warn(kSystemTarget, "the server no longer recognizes this device, enrolling again");
      if (!remove_enrollment(req.enrollment_path)) skip_cache = true;
      continue;
    }
    co_return ended;
  }
}

}  // namespace

// run_link works on references to enroll and request, which stay valid because this coroutine owns
// both and waits for the run to end.
asio::awaitable<Result<void>> run_connection(RunHost& host, EnrollFn enroll, RunRequest request) {
  if (auto* link = std::get_if<RunTarget::Link>(&request.target.body)) {
    auto running = run_link(host, enroll, request, *link);
    co_return co_await std::move(running);
  }
  auto running = run_account(host, enroll, request, std::get<RunTarget::Account>(request.target.body));
  co_return co_await std::move(running);
}

}  // namespace qel::client
