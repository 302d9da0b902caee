/*
 * Holds the construction of the state the service's tasks share and the path a status takes to the
 * windows: build_status gathers it, service_status runs that on the worker pool, and
 * broadcast_snapshot sends the result. The run table is read under shared.mu. Releasing the kill
 * switch is wrapped here so that its outcome is logged in one place.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/service/shared.hpp"

#include "qel-client/service/constants.hpp"
#include "qel-observe/log.hpp"

namespace qel::client::service {

namespace asio = boost::asio;
using observe::Field;

ServiceShared::ServiceShared(std::shared_ptr<ServiceSystem> sys, std::filesystem::path dir, asio::any_io_executor ex,
                             core::Clock& c, TargetSeam s, LogHub& l, std::unique_ptr<core::WorkerPool> pool)
    : state_dir(std::move(dir)),
      system(std::move(sys)),
      executor(std::move(ex)),
      clock(c),
      seam(std::move(s)),
      logs(l),
      events(core::make_broadcast<ServiceEvent>(kEventsCapacity).first),
      blocking(std::move(pool)) {}

records::Status build_status(ServiceShared& shared) {
  // Asked before shared.mu is taken, so the system call does not hold up users of the run table.
  // The two halves of a status are therefore read at slightly different moments.
  auto ks = shared.system->kill_switch_state();
  records::Status out;
  out.version = std::string(kVersion);
  {
    std::lock_guard lock(shared.mu);
    for (const auto& e : shared.runs) {
      auto now = e.status.current();
      out.runs.push_back(records::RunInfo{
          .id = e.id,
          .kind = e.hold_run ? records::RunKind::Hold : records::RunKind::Tunnel,
          .node_id = e.node_id,
          .phase = records::WirePhase::from_status(now.phase, now.reason),
          .hold = e.hold,
          .ending = e.stop.is_cancelled(),
      });
    }
  }
  out.kill_switch_supported = ks.supported;
  out.kill_switch_engaged = ks.engaged;
  return out;
}

asio::awaitable<Result<records::Status>> service_status(std::shared_ptr<ServiceShared> shared) {
  // The job gets a bare pointer; the shared parameter in this coroutine's frame keeps the object
  // alive while the job is awaited.
  auto job = shared->blocking->run([s = shared.get()] { return build_status(*s); });
  auto r = co_await std::move(job);
  if (!r) {
    auto e = std::move(r.error()).context(std::string(kStatusFailedText));
    observe::log_warn(kTarget, {Field{"error", e.display()}}, kStatusFailedText);
    co_return std::unexpected(std::move(e));
  }
  co_return std::move(*r);
}

asio::awaitable<void> broadcast_snapshot(std::shared_ptr<ServiceShared> shared) {
  auto st = service_status(shared);
  auto status = co_await std::move(st);
  // On failure nothing is sent and windows keep their previous snapshot; service_status has
  // already logged the error.
  if (status) shared->broadcast(records::Message{records::Message::Snapshot{std::move(*status)}});
}

asio::awaitable<Result<void>> release_kill_switch(std::shared_ptr<ServiceSystem> system) {
  auto op = system->release_network();
  auto r = co_await std::move(op);
  if (r)
    observe::log_info(kTarget, "the kill switch holds nothing now");
  else
    observe::log_error(kTarget, {Field{"error", r.error().display()}}, "the kill switch could not let go of the network");
  // The result is returned as well as logged, so a caller such as watch_run can ignore it without
  // losing the error.
  co_return r;
}

}  // namespace qel::client::service
