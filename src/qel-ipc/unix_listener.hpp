#pragma once
// The service's local socket: one well-known path shared with the desktop
// program, first instance only. A lock beside the socket, held for the
// service's life, makes the probe, the removal of a stale file and the bind
// one step: of two services starting together exactly one gets the path.
// A socket file is removed only when nothing answers on it; a live service
// keeps its socket.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "qel-core/error.hpp"

namespace qel::ipc {

inline constexpr std::string_view kServiceSocketPath = "/run/qel-client/service.sock";
inline constexpr std::string_view kEndpointVariable = "QEL_SERVICE_ENDPOINT";

using Acceptor = boost::asio::local::stream_protocol::acceptor;

// The given path, else QEL_SERVICE_ENDPOINT when set and not empty, else
// the default path.
std::string service_endpoint(const std::optional<std::string>& listen);

// An flock held on a file; released when dropped. Moved-from: empty.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int fd_ = -1;
};

// The lock file of a socket: its name with ".lock" in place of its
// extension ("service.sock" -> "service.lock").
std::filesystem::path lock_path_of(const std::filesystem::path& socket);

// The lock, then the socket; the acceptor goes before the lock.
struct FirstInstance {
  InstanceLock lock;
  Acceptor acceptor;
};

// Locks, binds and listens at path, readable and writable by every local
// user (who may drive the service is checked at accept). Fails when another
// service holds the lock or answers there already, or when the path is
// taken by something that is not a socket.
Result<FirstInstance> listen_first_instance(const boost::asio::any_io_executor& ex, const std::filesystem::path& path);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<PeerCredentials> peer_credentials(const boost::asio::local::stream_protocol::socket& socket);

}  // namespace qel::ipc
