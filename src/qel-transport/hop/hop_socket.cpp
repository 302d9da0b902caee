/*
 * Keeps one UDP association with a server going while the local socket and the server port beneath
 * it change. Sends leave through the current socket to the current port. A rebind swaps in a new
 * socket and lets the old one go on receiving for a while, so late replies still arrive. Replies
 * from the server's known ports are reported under one fixed address, which hides the changes from
 * the receiver. A shared mutex guards the current socket, the port and the retiring list, while
 * receiving and closing happen on the executor.
 */
#include "qel-transport/hop/hop_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "qel-platform/linux/ready_wait.hpp"
#include "qel-transport/hop/hop_task.hpp"

namespace qel::transport {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Opens, tunes and binds a non-blocking socket, then hands it to asio. The socket options are best
// effort: only failures to create, bind or adopt the socket are reported.
std::expected<udp::socket, std::error_code> make_udp_socket(asio::any_io_executor ex, const udp_endpoint& bind) {
  const int family = bind.address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // With IPV6_V6ONLY off, an IPv6 socket can also reach IPv4 peers through mapped addresses.
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // A request only: the kernel caps both buffers at its own limits.
  int size = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Datagrams of one sender arrive joined; drain cuts them by the control
  // message. A kernel without it hands them one by one.
  int gro = 1;
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &gro, sizeof gro);
  if (::bind(fd, bind.data(), static_cast<socklen_t>(bind.size())) != 0) {
    // Saved before close, which may overwrite errno.
    std::error_code ec(errno, std::system_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  udp::socket s(ex);
  boost::system::error_code bec;
  s.assign(bind.protocol(), fd, bec);
  // Until assign succeeds the descriptor belongs to this function; afterwards the asio socket
  // closes it, so the next error path needs no close.
  if (bec) {
    ::close(fd);
    return std::unexpected(std::error_code(bec.value(), std::system_category()));
  }
  // Tells asio that the caller wants non-blocking calls. Without it a synchronous send_to would
  // wait when the send buffer is full.
  s.non_blocking(true, bec);
  if (bec) return std::unexpected(std::error_code(bec.value(), std::system_category()));
  return s;
}

// An IPv4 address and its IPv6-mapped form count as different. The raw IPv6 structures are read
// because address() does not expose the flow information.
bool same_socket_address(const udp_endpoint& a, const udp_endpoint& b) {
  if (a.address().is_v4() != b.address().is_v4()) return false;
  if (a.port() != b.port()) return false;
  if (a.address().is_v4()) return a.address() == b.address();
  auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
  auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
  return a.address() == b.address() && x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
}

// One socket and its receive batch: every wake-up takes all datagrams
// waiting, kReceiveBatch per system call.
struct HopSocket::Entry {
  // The headers point into this object's own arrays, so an Entry must stay where it was built; it
  // is shared by pointer and not moved.
  explicit Entry(udp::socket s) : socket(std::move(s)) {
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      iov[i] = {buffers[i].data(), buffers[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // Must run before each receive call: the kernel overwrites these lengths and flags, and a short
  // length left from the last datagram would cut off the next address or control message.
  void rearm() {
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_flags = 0;
      msgs[i].msg_hdr.msg_control = control[i].data();
      msgs[i].msg_hdr.msg_controllen = control[i].size();
      msgs[i].msg_len = 0;
    }
  }
  udp::socket socket;
  std::array<std::array<std::uint8_t, kReceiveBuffer>, kReceiveBatch> buffers{};
  std::array<iovec, kReceiveBatch> iov{};
  std::array<sockaddr_storage, kReceiveBatch> names{};
  std::array<mmsghdr, kReceiveBatch> msgs{};
  std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>, kReceiveBatch> control{};
  bool closed = false;  // on the executor only
};

namespace {

// The size of each datagram in a joined receive; the whole, if not joined.
std::size_t gro_segment(msghdr& h, std::size_t total) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != IPPROTO_UDP || c->cmsg_type != UDP_GRO) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(c), sizeof size);
    if (size > 0) return static_cast<std::size_t>(size);
  }
  // At least 1, so that a loop stepping by this size moves forward.
  return std::max<std::size_t>(total, 1);
}

}  // namespace

HopSocket::HopSocket(asio::any_io_executor ex, udp_endpoint server, UdpSocketFactory factory, udp_endpoint bind,
                     HopSchedule schedule, core::Clock& clock)
    : ex_(std::move(ex)),
      server_(server),
      factory_(std::move(factory)),
      bind_(bind),
      schedule_(schedule),
      clock_(clock),
      port_(server.port()) {}

std::expected<std::shared_ptr<HopSocket>, std::error_code> HopSocket::create(asio::any_io_executor ex,
                                                                             udp_endpoint server, udp_endpoint bind,
                                                                             UdpSocketFactory factory,
                                                                             HopSchedule schedule, core::Clock& clock) {
  // The first socket is made before the object, so a failure leaves nothing to undo, and current_
  // is set before anyone else sees the object.
  auto first = factory(ex, bind);
  if (!first) return std::unexpected(first.error());
  std::shared_ptr<HopSocket> s(new HopSocket(ex, server, std::move(factory), bind, schedule, clock));
  s->current_ = std::make_shared<Entry>(std::move(*first));
  return s;
}

// May follow stop(). The current entry is then disposed of a second time, which does no harm, as
// closing a closed socket has no effect.
HopSocket::~HopSocket() {
  {
    std::lock_guard lock(task_mu_);
    if (task_) task_->abort();
  }
  // Pending receives hold their sockets: close them on the executor.
  std::vector<std::shared_ptr<Entry>> all{current_};
  for (auto& r : retiring_) all.push_back(r.entry);
  dispose(std::move(all));
}

// Sets the callbacks, then begins receiving on the current socket and on those retired before the
// start. Call it on the executor, as receive_on expects to run there.
void HopSocket::start(Receiver receiver, MoveObserver on_move) {
  receiver_ = std::move(receiver);
  on_move_ = std::move(on_move);
  started_ = true;
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::shared_lock lock(mu_);
    all.push_back(current_);
    for (auto& r : retiring_) all.push_back(r.entry);
  }
  for (auto& e : all) receive_on(e);
}

// Repeated calls are harmless. The current entry stays in place, so the getters still have an
// object to ask, while sends are refused from here on. The sockets close later, in a turn of the
// executor.
void HopSocket::stop() {
  {
    std::lock_guard lock(task_mu_);
    if (task_) task_->abort();
    task_.reset();
  }
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    all.push_back(current_);
    for (auto& r : retiring_) all.push_back(r.entry);
    retiring_.clear();
  }
  dispose(std::move(all));
}

// One link of the receive loop: wait, drain, then call itself with the same entry. The loop ends
// once the entry is closed, the owner is stopped or the owner is gone.
void HopSocket::receive_on(std::shared_ptr<Entry> entry, bool at_once) {
  // Runs on the executor; the handler keeps only a weak reference so that a
  // pending wait does not keep the socket alive.
  std::weak_ptr<HopSocket> weak = weak_from_this();
  // Taken before the entry moves into the handler, which from then on keeps the object alive.
  Entry* e = entry.get();
  auto on_ready = [weak, entry = std::move(entry)](boost::system::error_code ec) mutable {
    if (entry->closed || ec == asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    bool more = false;
    if (!ec) more = self->drain(*entry);
    // Checked again because drain ran the receiver, which may have called stop().
    if (entry->closed || self->stopped_) return;
    self->receive_on(std::move(entry), more);
  };
  // The wait only reports edges to come: datagrams a bounded drain left
  // behind are read after a turn of the executor instead.
  if (at_once) asio::post(ex_, [f = std::move(on_ready)]() mutable { f({}); });
  else platform::async_wait_ready(e->socket, udp::socket::wait_read, asio::bind_executor(ex_, std::move(on_ready)));
}

bool HopSocket::drain(Entry& e) {
  // Bounded so that one busy socket leaves the executor to others now and
  // then; true when datagrams may be left.
  for (std::size_t round = 0; round < kReceiveRounds; ++round) {
    e.rearm();
    const int n = ::recvmmsg(e.socket.native_handle(), e.msgs.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // Errors such as a refused port (ICMP) are per datagram: go on.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      auto& h = e.msgs[static_cast<std::size_t>(i)].msg_hdr;
      // Larger than the size the connection announces: not ours to read.
      if (h.msg_flags & MSG_TRUNC) continue;
      udp_endpoint from;
      // The name buffer is larger than what an endpoint can hold, so the copy is limited to the
      // endpoint's capacity.
      const std::size_t len = std::min<std::size_t>(h.msg_namelen, from.capacity());
      std::memcpy(from.data(), h.msg_name, len);
      from.resize(len);
      const std::uint8_t* at = e.buffers[static_cast<std::size_t>(i)].data();
      const std::size_t total = e.msgs[static_cast<std::size_t>(i)].msg_len;
      const std::size_t step = gro_segment(h, total);
      if (step > kReceiveSlot) continue;
      // A joined receive of 3000 bytes with step 1200 is delivered as 1200, 1200 and 600. An empty
      // datagram has total 0 and delivers nothing.
      for (std::size_t off = 0; off < total; off += step) {
        deliver(from, ByteView(at + off, std::min(step, total - off)));
        // The receiver may have stopped the socket during the call; the rest of the batch is then
        // discarded.
        if (e.closed || stopped_) return false;
      }
    }
    // A short batch read all there was; what came after it raises an edge.
    if (static_cast<std::size_t>(n) < kReceiveBatch) return false;
  }
  // The round limit was reached, so the caller posts another drain instead of waiting for an edge
  // that may not come.
  return true;
}

// Undoes the port change made by send. With server port 443 and a range 20000 to 20010, both ends
// included, a datagram from port 20005 is reported as coming from 443; one from port 30000 keeps
// its own source. The lock is released before the receiver runs, so the receiver may itself send
// or rebind.
void HopSocket::deliver(const udp_endpoint& from, ByteView data) {
  udp_endpoint source = from;
  {
    std::shared_lock lock(mu_);
    if (from.address() == server_.address()) {
      bool ours = from.port() == server_.port();
      for (std::size_t i = 0; !ours && i < ranges_.size(); ++i)
        ours = ranges_[i].first <= from.port() && from.port() <= ranges_[i].last;
      if (ours) source = server_;
    }
  }
  if (receiver_) receiver_(source, data);
}

std::error_code HopSocket::send(const udp_endpoint& dest, ByteView data) {
  // Held over the system call, so a rebind cannot replace the socket midway; other senders share
  // the lock.
  std::shared_lock lock(mu_);
  if (stopped_) return std::make_error_code(std::errc::not_connected);
  udp_endpoint to = dest;
  // Only the server's address is redirected to the current port; other destinations are used as
  // given.
  if (same_socket_address(dest, server_)) to.port(port_);
  boost::system::error_code ec;
  current_->socket.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  if (ec) return std::error_code(ec.value(), std::system_category());
  return {};
}

// Sends the data as datagrams of `segment` bytes, the last one possibly shorter: 3000 bytes with
// segment 1200 leave as 1200, 1200 and 600. One system call does it where the kernel can split the
// data, otherwise there is one send per piece.
std::error_code HopSocket::send_segments(const udp_endpoint& dest, ByteView data, std::size_t segment) {
  if (segment == 0 || data.size() <= segment) return send(dest, data);
  {
    std::shared_lock lock(mu_);
    if (stopped_) return std::make_error_code(std::errc::not_connected);
    if (gso_ok_.load(std::memory_order_relaxed)) {
      udp_endpoint to = dest;
      if (same_socket_address(dest, server_)) to.port(port_);
      // iovec has no const form; sendmsg only reads the data.
      iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
      msghdr msg{};
      msg.msg_name = to.data();
      msg.msg_namelen = static_cast<socklen_t>(to.size());
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      // The kernel takes a 16-bit size here, so `segment` must be below 65536.
      const auto seg = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      if (::sendmsg(current_->socket.native_handle(), &msg, 0) >= 0) return {};
      const int err = errno;
      // A full send buffer says nothing about offload support, so the error is returned and
      // offload stays enabled.
      if (err == EAGAIN || err == EWOULDBLOCK) return std::error_code(err, std::system_category());
      // No segmentation offload here: send them one by one from now on.
      gso_ok_.store(false, std::memory_order_relaxed);
    }
  }
  // The lock is released by now because send takes it itself. A failed piece does not stop the
  // later ones, and the last error seen is returned even if pieces after it went out.
  std::error_code last;
  for (std::size_t off = 0; off < data.size(); off += segment)
    if (auto ec = send(dest, data.subspan(off, std::min(segment, data.size() - off)))) last = ec;
  return last;
}

// Closing in a turn of the executor keeps it in line with the receive handlers. The posted handler
// owns the entries until then.
void HopSocket::dispose(std::vector<std::shared_ptr<Entry>> entries) {
  if (entries.empty()) return;
  asio::post(ex_, [entries = std::move(entries)] {
    for (auto& e : entries) {
      // Set before the close, so a handler already queued with a success code also sees it and
      // returns.
      e->closed = true;
      boost::system::error_code ec;
      e->socket.close(ec);
    }
  });
}

// The caller holds mu_ exclusively. Expired entries are moved to `dropped` so that they can be
// disposed of after unlocking; an expiry equal to `now` counts as expired.
void HopSocket::drop_expired_locked(core::Clock::SteadyTime now, std::vector<std::shared_ptr<Entry>>& dropped) {
  std::erase_if(retiring_, [&](Retiring& r) {
    if (r.expiry > now) return false;
    dropped.push_back(std::move(r.entry));
    return true;
  });
}

std::expected<void, std::error_code> HopSocket::rebind(std::uint16_t port) {
  // No lock is held while the socket is made.
  auto fresh = factory_(ex_, bind_);
  // Nothing has changed yet, so after a failure the old socket and port stay in use.
  if (!fresh) return std::unexpected(fresh.error());
  auto entry = std::make_shared<Entry>(std::move(*fresh));
  std::vector<std::shared_ptr<Entry>> dropped;
  bool receive = false;
  {
    std::unique_lock lock(mu_);
    // stop() may have run while the socket was being made; the new socket is then disposed of and
    // success is still returned.
    if (stopped_) {
      dropped.push_back(entry);
    } else {
      const auto now = clock_.now();
      drop_expired_locked(now, dropped);
      retiring_.push_back({std::move(current_), now + kRetireAfter});
      // New entries are appended, so the front is the one retired longest ago.
      while (retiring_.size() > kMaxRetiring) {
        dropped.push_back(std::move(retiring_.front().entry));
        retiring_.erase(retiring_.begin());
      }
      current_ = entry;
      port_ = port;
      ++hops_;
      // Before start() the socket is only swapped in; start() will begin receiving on it.
      receive = started_;
    }
  }
  dispose(std::move(dropped));
  if (receive) {
    std::weak_ptr<HopSocket> weak = weak_from_this();
    asio::post(ex_, [weak, entry] {
      auto self = weak.lock();
      // stop() or another rebind may have come between the post and this turn.
      if (!self || self->stopped_ || entry->closed) return;
      self->receive_on(entry);
      boost::system::error_code ec;
      auto local = entry->socket.local_endpoint(ec);
      // Reported after receiving was set up, and not under the lock, so the observer may call back
      // into this object.
      if (self->on_move_ && !ec) self->on_move_(local);
    });
  }
  return {};
}

// Disposes of sockets whose time is over and returns when the next one expires, or nothing if none
// is retiring, so the caller knows when to come back.
std::optional<core::Clock::SteadyTime> HopSocket::expire_retiring() {
  std::vector<std::shared_ptr<Entry>> dropped;
  std::optional<core::Clock::SteadyTime> earliest;
  {
    std::unique_lock lock(mu_);
    drop_expired_locked(clock_.now(), dropped);
    for (auto& r : retiring_)
      if (!earliest || r.expiry < *earliest) earliest = r.expiry;
  }
  dispose(std::move(dropped));
  return earliest;
}

udp_endpoint HopSocket::local_endpoint() const {
  std::shared_lock lock(mu_);
  boost::system::error_code ec;
  auto ep = current_->socket.local_endpoint(ec);
  // A closed socket has no local address; the result is then a default endpoint, not an error.
  return ec ? udp_endpoint{} : ep;
}

std::uint16_t HopSocket::port() const {
  std::shared_lock lock(mu_);
  return port_;
}

std::vector<PortRange> HopSocket::ranges() const {
  std::shared_lock lock(mu_);
  return ranges_;
}

std::size_t HopSocket::retiring_count() const {
  std::shared_lock lock(mu_);
  return retiring_.size();
}

std::uint64_t HopSocket::hop_counter() const {
  std::shared_lock lock(mu_);
  return hops_;
}

std::string HopSocket::debug() const {
  std::shared_lock lock(mu_);
  std::string ranges;
  for (const auto& r : ranges_) {
    if (!ranges.empty()) ranges += ", ";
    ranges += fmt::format("PortRange {{ first: {}, last: {} }}", r.first, r.last);
  }
  // IPv6 addresses are bracketed to keep their colons apart from the port.
  const auto addr = server_.address().is_v6() ? fmt::format("[{}]:{}", server_.address().to_string(), server_.port())
                                              : fmt::format("{}:{}", server_.address().to_string(), server_.port());
  return fmt::format("HopSocket {{ server: {}, port: {}, ranges: [{}], retiring: {}, .. }}", addr, port_, ranges,
                     retiring_.size());
}

}  // namespace qel::transport
