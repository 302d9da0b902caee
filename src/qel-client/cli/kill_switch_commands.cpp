/*
 * Engages, releases and reports the firewall kill switch from the console. The hold is a coroutine
 * that sends the blocking firewall work to the worker pool and waits on the stop token in between,
 * while release and status call the kill switch directly on the calling thread.
 */
#include "qel-client/cli/kill_switch_commands.hpp"

#include "qel-platform/coro_warnings.hpp"

#include <fmt/format.h>

#include "qel-client/cli/shutdown_watch.hpp"
#include "qel-client/service/entry.hpp"
#include "qel-client/firewall/nft_backend.hpp"
#include "qel-records/json/pretty.hpp"
#include "qel-observe/log.hpp"
#include "qel-platform/linux/process_runner.hpp"

namespace qel::client::cli {

namespace {

// The firewall tools run for the whole process; one runner serves them.
platform::CommandRunner& host_runner() {
  // Created on the first call and kept until the program exits, so the returned reference stays
  // valid for backends built on it.
  static platform::ProcessRunner runner;
  return runner;
}

}  // namespace

std::shared_ptr<firewall::FirewallKillSwitch> host_kill_switch() {
  return std::make_shared<firewall::FirewallKillSwitch>(std::make_shared<firewall::NftBackend>(host_runner()),
                                                        firewall::StateStore::in_folder(service::service_state_dir()));
}

std::string allow_json(const records::Allow& allow) { return records::json::write_pretty(allow); }

boost::asio::awaitable<Result<void>> hold_kill_switch(std::shared_ptr<firewall::FirewallKillSwitch> kill_switch,
                                                      core::WorkerPool& pool, records::Allow allow,
                                                      core::CancelToken stop) {
  // A stop during the engagement does not cut it short: the hold is made,
  // then let go at once.
  auto engaging = pool.run([kill_switch, allow] { return kill_switch->engage(allow); });
  auto engaged = co_await std::move(engaging);
  // A failed engagement ends the command here, without waiting for a stop or calling release.
  if (!engaged) co_return fail(std::move(engaged.error()));
  observe::log_info(kCliTarget, "the kill switch holds the network until stopped");
  auto waiting = stop.cancelled();
  co_await std::move(waiting);
  auto releasing = pool.run([kill_switch] { return kill_switch->release_if_engaged(); });
  auto released = co_await std::move(releasing);
  // Unlike the end of a tunnel run, which logs a failed release, this one makes the command fail.
  if (!released) co_return fail(std::move(released.error()));
  co_return Result<void>{};
}

Result<void> release_kill_switch_command(firewall::FirewallKillSwitch& kill_switch, std::FILE* out) {
  auto released = kill_switch.release();
  if (!released) return released;
  fmt::print(out, "the kill switch no longer holds the network\n");
  std::fflush(out);
  return {};
}

Result<void> kill_switch_status_command(firewall::FirewallKillSwitch& kill_switch, std::FILE* out) {
  auto installed = kill_switch.backend().installed();
  if (!installed) return fail(std::move(installed.error()).context("asking the firewall whether the kill switch holds"));
  // Not holding is a successful answer, like holding; an error is returned when the question
  // itself failed. The stored Allow is read just for the holding case.
  if (!*installed) {
    fmt::print(out, "the kill switch does not hold the network\n");
  } else {
    fmt::print(out, "the kill switch holds the network\n{}\n", allow_json(kill_switch.store().read().allow));
  }
  std::fflush(out);
  return {};
}

}  // namespace qel::client::cli
