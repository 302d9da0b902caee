/*
 * Claims the service's socket path for one process and identifies the peer of a connection.
 * listen_first_instance validates the path, takes an flock on the neighbouring lock file, and only
 * then probes, unlinks and binds, so a second service starting on the same path cannot interleave
 * with those steps. Raw descriptors are closed by hand on the error paths until the acceptor
 * adopts them. The lock leaves together with the acceptor and has to live as long as the service
 * listens.
 */
#include "qel-ipc/unix_listener.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace qel::ipc {

namespace asio = boost::asio;

std::string service_endpoint(const std::optional<std::string>& listen) {
  if (listen) return *listen;
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // std::string.
  if (const char* v = std::getenv(std::string(kEndpointVariable).c_str()); v && *v) return v;
  return std::string(kServiceSocketPath);
}

namespace {

std::string errno_text(int e) { return std::strerror(e); }

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const auto& s = path.native();
  // The size must stay below the array's, so the zeroed last byte remains as terminator: with
  // Linux's 108-byte sun_path, 107 characters fit and 108 are refused.
  if (s.empty() || s.size() >= sizeof(a.sun_path)) return fail(fmt::format("the socket path {} is too long", s));
  std::memcpy(a.sun_path, s.data(), s.size());
  return a;
}

// True when something accepts connections at the path.
bool answers(const sockaddr_un& a) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // errno is read only after connect failed. EAGAIN counts as an answer because a listener with a
  // full backlog is still a live service.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0 || errno == EAGAIN;
  ::close(fd);
  return ok;
}

Result<InstanceLock> take_lock(const std::filesystem::path& path) {
  // O_CLOEXEC matters for the lock itself: an flock belongs to the open file description, so a
  // child program inheriting it would keep the lock held after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("opening {}: {}", path.native(), errno_text(errno)));
  // Owns fd before flock is tried, so both error returns below close it.
  InstanceLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(fmt::format("another service holds {}", path.native()));
    return fail(fmt::format("locking {}: {}", path.native(), errno_text(errno)));
  }
  return lock;
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path lock_path_of(const std::filesystem::path& socket) {
  auto p = socket;
  p.replace_extension(".lock");
  // A socket already named "x.lock" would be its own lock file; it gets "x.lock.lock" instead.
  if (p == socket) p += ".lock";
  return p;
}

Result<FirstInstance> listen_first_instance(const asio::any_io_executor& ex, const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(std::move(addr.error()));
  std::error_code fec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), fec);
    if (fec) return fail(fmt::format("creating {}: {}", path.parent_path().native(), fec.message()));
  }
  // Never removed: a lock file unlinked while held would let a third
  // service lock a new one.
  auto lock = take_lock(lock_path_of(path));
  if (!lock) return std::unexpected(std::move(lock.error()));
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is refused as a non-socket, even
  // if it points to one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(fmt::format("{} exists and is not a socket", path.native()));
    if (answers(*addr)) return fail("a service answers there already");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(fmt::format("removing the stale socket: {}", errno_text(errno)));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("creating the socket: {}", errno_text(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(fmt::format("binding: {}", errno_text(e)));
  }
  // Every local user's desktop program may connect.
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(fmt::format("listening: {}", errno_text(e)));
  }
  boost::system::error_code ec;
  Acceptor acceptor(ex);
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  // A failed assign leaves fd with the caller; after success the acceptor closes it.
  if (ec) {
    ::close(fd);
    return fail(fmt::format("listening: {}", ec.message()));
  }
  return FirstInstance{std::move(*lock), std::move(acceptor)};
}

std::optional<PeerCredentials> peer_credentials(const asio::local::stream_protocol::socket& socket) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel recorded these credentials when the connection was made. The const_cast is there
  // because native_handle is a non-const member.
  if (::getsockopt(const_cast<asio::local::stream_protocol::socket&>(socket).native_handle(), SOL_SOCKET, SO_PEERCRED,
                   &cred, &len) != 0)
    return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace qel::ipc
