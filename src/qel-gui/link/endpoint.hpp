#pragma once
// Where the service listens, and whether the peer is the system's service.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "qel-ipc/unix_listener.hpp"

namespace qel::gui {

inline constexpr std::string_view kDefaultEndpoint = ipc::kServiceSocketPath;
inline constexpr const char* kEndpointVariable = "QEL_SERVICE_ENDPOINT";

// The variable's value trimmed, when it is valid UTF-8 and not blank; else
// the default socket.
std::string service_endpoint();
// The value rule of service_endpoint, for a given variable value (or none).
std::string endpoint_from(const char* variable);
bool is_default_endpoint(std::string_view endpoint);
// Only root serves the default socket: a user's program there is refused.
bool served_by_system(uid_t peer_uid);

}  // namespace qel::gui
