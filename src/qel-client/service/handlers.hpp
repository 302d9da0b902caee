#pragma once
// The request handlers of the service host. None waits: a run's work
// happens later in its own task (run_watch.hpp).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "qel-records/link.hpp"
#include "qel-records/node.hpp"
#include "qel-records/request.hpp"
#include "qel-client/service/shared.hpp"

namespace qel::client::service {

template <class T>
using Reply = std::expected<T, records::WireError>;

// A ServiceError of this code and text as it crosses the pipe.
records::WireError service_refusal(records::ServiceCode code, std::string text);

// Starts a connection run: its id, or the refusal. owner is the user of
// the asking window.
Reply<std::uint64_t> handle_connect(const std::shared_ptr<ServiceShared>& shared, records::Connect request,
                                    std::optional<uid_t> owner = std::nullopt);
// The live hold run's id, or a new hold run's.
std::uint64_t handle_hold(const std::shared_ptr<ServiceShared>& shared, records::HoldCause cause);
Reply<void> handle_steer(ServiceShared& shared, std::uint64_t run, records::SteerAction action);
// The new token goes to the account runs that user started (every one
// for root); others' runs keep theirs.
void handle_session(ServiceShared& shared, std::string_view token, std::optional<uid_t> from);
// Cancels the named run (or all); true when the kill switch is to be let
// go now (no run left), else the last run to end does it when asked.
bool handle_disconnect(ServiceShared& shared, const records::Request::Disconnect& request);
// Cancels every hold run (the release itself follows).
void stop_hold_runs(ServiceShared& shared);

// "nothing runs as {}"
records::WireError no_such_run_error(std::uint64_t run);

}  // namespace qel::client::service
