/*
 * Asks the service once for its status and turns the answer into a status, a problem, or both. A
 * coroutine makes the attempt, a private io_context drives it on the calling thread, and
 * judge_probe compares the versions and logs the result. When nothing can be learned the check
 * comes back empty, which is not the same as a problem.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/shell/startup_service_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qel-gui/link/client_shared.hpp"
#include "qel-gui/link/endpoint.hpp"
#include "qel-gui/link/ipc_client.hpp"
#include "qel-gui/link/requests.hpp"
#include "qel-gui/connection/version.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui::shell {

namespace asio = boost::asio;
using Outcome = std::variant<records::Status, ProbeFailure>;

asio::awaitable<Outcome> service_status_probe(std::string endpoint) {
  ClientShared link(std::move(endpoint), [](const std::string&) {});
  auto waiting = link.await_service(std::chrono::seconds(0));
  auto client = co_await std::move(waiting);
  if (!client) {
    // Without a service code the problem stays empty, and judge_probe then logs nothing and
    // returns an empty check.
    const auto* se = find_service_error(client.error());
    co_return ProbeFailure{se ? std::optional(se->code) : std::nullopt, client.error().display()};
  }
  auto asking = request_status(*client);
  auto status = co_await std::move(asking);
  // The greeting had succeeded by now, so a failed request counts as a lost connection whatever
  // its own error says.
  if (!status) co_return ProbeFailure{ServiceProblem::Lost, status.error().display()};
  co_return std::move(*status);
}

StartupServiceCheck judge_probe(Outcome outcome, const std::string& endpoint) {
  StartupServiceCheck r;
  if (auto* status = std::get_if<records::Status>(&outcome)) {
    // The version is read before the status is moved out below. A mismatch keeps the status, so
    // both fields can be set.
    if (compare_versions(kDesktopVersion, status->version)) r.problem = ServiceProblem::Mismatch;
    r.status = std::move(*status);
  } else {
    r.problem = std::get<ProbeFailure>(outcome).problem;
  }
  // The problem is tested first: a mismatched service logs the warning, not that it answers.
  if (r.problem) {
    observe::log_warn("qel_gui",
                      {observe::Field{"problem", std::string(service_problem_text(*r.problem))},
                       observe::Field{"endpoint", endpoint}},
                      "the service cannot be used");
  } else if (r.status) {
    observe::log_info("qel_gui",
                      {observe::Field{"version", r.status->version}, observe::field("runs", r.status->runs.size())},
                      "the service answers");
  }
  return r;
}

StartupServiceCheck check_service_at_start(std::string endpoint) {
  try {
    asio::io_context io(1);
    std::optional<Outcome> outcome;
    // The lambda refers to locals of this function. That holds because only the loop below drives
    // the context, and nothing runs in it after the return.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto probing = service_status_probe(endpoint);
          outcome = co_await std::move(probing);
        },
        asio::detached);
    // Until the probe is done, not until the context runs dry: the link's
    // reader may stay parked, and it goes with the context.
    while (!outcome && io.run_one() > 0) {
    }
    // The detached token drops an exception from the probe, so such a failure shows up here as a
    // missing outcome and not in the catch below.
    if (!outcome) return {};
    return judge_probe(std::move(*outcome), endpoint);
  } catch (const std::exception&) {
    return {};  // no runtime, or it broke: nothing known
  }
}

StartupServiceCheck check_service_at_start() { return check_service_at_start(service_endpoint()); }

}  // namespace qel::gui::shell
