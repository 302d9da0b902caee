#pragma once
// The service's local socket: one well-known path shared with the desktop
// program, first instance only. A socket file is removed only when nothing
// answers on it; a live service keeps its socket.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "qel-core/error.hpp"

namespace qel::client::ipc {

inline constexpr std::string_view kServiceSocketPath = "/run/qel-client/service.sock";
inline constexpr std::string_view kEndpointVariable = "QEL_SERVICE_ENDPOINT";

using Acceptor = boost::asio::local::stream_protocol::acceptor;

// The given path, else QEL_SERVICE_ENDPOINT when set and not empty, else
// the default path.
std::string service_endpoint(const std::optional<std::string>& listen);

// Binds and listens at path, readable and writable by every local user.
// Fails when a service answers there already, or when the path is taken by
// something that is not a socket.
Result<Acceptor> listen_first_instance(const boost::asio::any_io_executor& ex, const std::filesystem::path& path);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<PeerCredentials> peer_credentials(const boost::asio::local::stream_protocol::socket& socket);

}  // namespace qel::client::ipc
