/*
 * Builds a run's small errors; session_end_error keeps the SessionEnd as a typed value, so
 * WireError::from_error can classify it.
 */
#include "qel-records/run_errors.hpp"

namespace qel::records {

Error session_end_error(SessionEnd end) { return Error::typed(end, std::string(session_end_text(end))); }

Error no_node_error() { return Error("no node is available for this account"); }

std::string owned_message(std::string_view text) { return std::string(text); }

}  // namespace qel::records
