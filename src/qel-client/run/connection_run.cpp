#include "qel-platform/coro_warnings.hpp"

#include "qel-client/run/connection_run.hpp"

#include "qel-client/device/state_dir.hpp"
#include "qel-client/records/wire_error.hpp"
#include "qel-client/run/bring_up.hpp"
#include "qel-client/system/server_past.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/log.hpp"

namespace qel::client {

namespace asio = boost::asio;
using observe::Field;

namespace {

std::string networks_text(const std::vector<IpNetwork>& list) {
  std::string out;
  for (const auto& n : list) {
    if (!out.empty()) out += ',';
    out += n.to_string();
  }
  return out;
}

asio::awaitable<Result<void>> run_link(RunHost& host, const EnrollFn& enroll, RunRequest& req,
                                       RunTarget::Link target) {
  const core::Identity identity = *target.identity;
  auto resolving = resolve_endpoint(host.resolve, Endpoint{target.link.host, target.link.port}, req.kill_switch);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return fail(with_setup_step(std::move(resolved.error()), SetupStep::Resolve));
  const SocketAddr server = *resolved;
  const auto transport = run_transport_options();

  for (;;) {
    auto letting = let_server_past(*host.steps, server, req.hosts);
    co_await std::move(letting);

    std::optional<EnrollmentCache> enrollment = load_enrollment(req.enrollment_path);
    if (!enrollment) {
      req.status.set_detail(phase::Enrolling{});
      if (!enroll) co_return fail("this device is not enrolled with the node");
      auto enrolling = enroll(EnrollInput{server, target.link, identity, transport, host_name(), req.options.transport});
      auto until = core::until_cancelled(req.stop, std::move(enrolling));
      auto enrolled = co_await std::move(until);
      if (!enrolled) co_return Result<void>{};
      if (!*enrolled) co_return fail(std::move(enrolled->error()));
      enrollment = std::move(**enrolled);
      if (auto saved = save_enrollment(*enrollment, req.enrollment_path); !saved)
        observe::log_warn(kSystemTarget, {Field{"error", saved.error().display()}}, "could not cache the enrollment");
      observe::log_info(kSystemTarget,
                        {Field{"addresses", networks_text(enrollment->addresses)},
                         Field{"routes", networks_text(enrollment->routes)}},
                        "configuration received from the server");
    }

    TunnelTarget tunnel_target{target.link.sni.empty() ? target.link.host : target.link.sni, target.link.pin};
    TunnelRequest tunnel(tunnel_config_from_admission(tunnel_target, server, identity, transport, req.options,
                                                      *enrollment, req.status));
    tunnel.hosts = req.hosts;
    tunnel.kill_switch = req.kill_switch;
    tunnel.addresses = enrollment->addresses;
    tunnel.stop = req.stop;
    auto bringing = bring_up_tunnel(host, std::move(tunnel));
    auto ended = co_await std::move(bringing);
    co_return ended;
  }
}

}  // namespace

transport::TransportOptions run_transport_options() {
  transport::TransportOptions out;
  out.handshake_timeout = std::chrono::seconds(10);
  return out;
}

asio::awaitable<Result<void>> run_connection(RunHost& host, const EnrollFn& enroll, RunRequest request) {
  if (auto* link = std::get_if<RunTarget::Link>(&request.target.body)) {
    auto running = run_link(host, enroll, request, *link);
    co_return co_await std::move(running);
  }
  co_return fail("account connections are not available yet");
}

}  // namespace qel::client
