/*
 * Plays the listening side of a Unix socket: an acceptor thread starts one thread per connection,
 * which runs the script on a FakeConnection. The script reads length-prefixed requests, which go
 * into the service's log under mu_, and writes framed messages back. The service owns the
 * descriptors: they stay in fds_ until the destructor has joined the threads and closes them.
 */
#include "fake_service/fake_service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qel::test {

std::string frame_of(std::string_view body) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  // Most significant byte first: a body of 258 bytes gets the header 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  out += body;
  return out;
}

// A stream read may return fewer bytes than asked, so this loops until n have arrived. End of
// stream or an error other than EINTR gives false, even after part of the data.
bool FakeConnection::read_exactly(char* into, std::size_t n) {
  while (n > 0) {
    auto got = ::read(fd_, into, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<records::Request> FakeConnection::read_request() {
  unsigned char header[4];
  if (!read_exactly(reinterpret_cast<char*>(header), 4)) return std::nullopt;
  std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | header[3];
  std::string body(length, '\0');
  if (!read_exactly(body.data(), length)) return std::nullopt;
  auto request = records::Request::deserialize(body);
  if (!request) return std::nullopt;
  // Logged before the script gets it, so a reply to this request is sent only once requests()
  // shows it.
  service_->log_request(*request);
  return std::move(*request);
}

void FakeConnection::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE,
    // which would end the test process by default.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FakeConnection::send(const records::Message& m) { send_raw(frame_of(m.serialize())); }

// Only shuts the socket down. The descriptor number stays taken until the destructor closes it, so
// it cannot be reused while fds_ still lists it.
void FakeConnection::close() { ::shutdown(fd_, SHUT_RDWR); }

void FakeConnection::wait_closed() {
  char c;
  while (true) {
    auto n = ::read(fd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

bool FakeConnection::greet(std::string version, std::uint32_t protocol, records::Status status) {
  auto hello = read_request();
  if (!hello || !std::holds_alternative<records::Request::Hello>(hello->body)) return false;
  // Has to come before the send, which moves version away.
  if (status.version.empty()) status.version = version;
  send(records::Message{records::Message::Hello{protocol, std::move(version), std::move(status)}});
  return true;
}

void FakeConnection::serve(const std::function<std::optional<records::Message>(const records::Request&)>& answer) {
  while (auto request = read_request()) {
    if (auto reply = answer(*request)) send(*reply);
  }
}

FakeService::FakeService(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error(std::string("fake service cannot listen: ") + std::strerror(errno));
  acceptor_ = std::thread([this] { accept_loop(); });
}

void FakeService::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // One lock covers the stopping check and the additions: either the destructor finds this
    // descriptor in fds_ and shuts it down, or this loop sees stopping_ and closes it.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      FakeConnection conn(fd, *this);
      script_(conn);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is the thread that adds to threads_, so it must end before that list is walked.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  ::unlink(path_.c_str());
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(path_).parent_path(), ec);  // only when empty
}

std::vector<records::Request> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeService::log_request(const records::Request& r) {
  std::lock_guard lock(mu_);
  requests_.push_back(r);
}

std::string FakeService::temp_path() {
  std::string dir = (std::filesystem::temp_directory_path() / "qel-fake-service-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so dir then holds the real name.
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("no temporary folder");
  return dir + "/service.sock";
}

}  // namespace qel::test
