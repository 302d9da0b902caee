#pragma once
// The one service check before the window opens: does the pipe answer,
// which version, which runs. Blocks the main thread on a runtime of its own.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-records/message.hpp"
#include "qel-gui/link/errors.hpp"

namespace qel::gui::shell {

using ServiceProblem = records::ServiceCode;

struct StartupServiceCheck {
  std::optional<records::Status> status;  // when the service answered
  std::optional<ServiceProblem> problem;
};

// What the probe gives: the status, or a failure with its code when the
// link knows one.
struct ProbeFailure {
  std::optional<ServiceProblem> problem;
  std::string message;
};

// One attempt at the greeting (no wait), then the status request.
boost::asio::awaitable<std::variant<records::Status, ProbeFailure>> service_status_probe(std::string endpoint);

// The decision on the probe's outcome: an older service is problem 1 with
// its status kept. Logs "the service answers" or "the service cannot be
// used" as the outcome asks.
StartupServiceCheck judge_probe(std::variant<records::Status, ProbeFailure> outcome, const std::string& endpoint);

// The check itself; never fails.
StartupServiceCheck check_service_at_start(std::string endpoint);
// With the endpoint the service link names.
StartupServiceCheck check_service_at_start();

}  // namespace qel::gui::shell
