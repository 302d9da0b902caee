#pragma once
// The session with one node for as long as a tunnel run lasts: connect,
// handshake, run the path, and reconnect with back-off, re-admission or a
// new transport until stopped.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel-client/manager/session.hpp"
#include "qel-core/async/cancel.hpp"
#include "qel-core/error.hpp"

namespace qel::client {

// Success when stopped. Errors: "cannot connect: {}" with a refusal text;
// a Rejected error with the refusal text for a refused key without (or
// after a failed) re-admission, the re-admission's error below it; the
// Reassigned error after a re-admission brought another configuration; a
// failed packet side's error.
boost::asio::awaitable<Result<void>> run_session(std::shared_ptr<SessionRecord> session, core::CancelToken stop);

// Whether a re-admission leaves the tunnel as it is: a non-empty address
// list equal (sorted, without duplicates) to the session's addresses,
// routes equal to its allowed networks, and the same feature bit 0x20.
bool readmission_unchanged(const Readmission& r, const std::vector<IpNetwork>& addresses,
                           const std::vector<IpNetwork>& allowed_networks, std::uint64_t features);

}  // namespace qel::client
