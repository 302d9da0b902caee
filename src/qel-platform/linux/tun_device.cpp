/*
 * Moves packets between coroutines and a non-blocking TUN descriptor, and creates and configures
 * such a device. Sending and receiving try the system call first under a shared lock, release it,
 * and wait for readiness only after EAGAIN, then try again. close() raises a flag, takes the lock
 * exclusively and cancels the waits, so a woken task finds the flag and reports the adapter as
 * closed. With the virtio-net header one read may hold several packets, which stay in the device
 * state and go out one per receive call.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-platform/linux/tun_device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel-core/utf8.hpp"
#include "qel-observe/log.hpp"
#include "qel-platform/linux/process_runner.hpp"
#include "qel-platform/linux/ready_wait.hpp"
#include "qel-platform/linux/tun_offloads.hpp"

namespace qel::platform {

namespace asio = boost::asio;

// Where io_mu is held together with wait_mu or batch_mu, io_mu is taken first; keep that order, or
// close() can deadlock with a sender.
struct TunDevice::Impl {
  Impl(const asio::any_io_executor& ex, int packet_fd, int control_fd, bool vnet_header, CoalesceFamilies families)
      : fd(packet_fd), control(control_fd), sd(ex), vnet(vnet_header), coalesce(families) {
    // Room for the header and 64 KiB of packet, so that one read takes a whole large segment; a
    // TUN read into a shorter buffer loses the rest.
    if (vnet) read_buffer.resize(kVnetHeaderSize + 65536);
  }

  const int fd;
  // Is -1 when there is none and after close(). Used under io_mu, so close() cannot release it in
  // the middle of an ioctl.
  int control;
  // Owns fd; used only to wait for readiness. A socket object, so the wait
  // that leaves the epoll registration alone applies (it reads nothing).
  asio::generic::datagram_protocol::socket sd;
  std::shared_mutex io_mu;            // shared: a direct read or write; exclusive: close
  std::mutex wait_mu;                 // the descriptor object is not safe to share
  std::atomic<bool> closed{false};

  // With the virtio-net header: the last read and the packet of it that
  // the next receive hands out. Only the one receiving task touches them.
  const bool vnet;
  Bytes read_buffer;
  Bytes cut;  // a packet longer than the receiver's buffer, before the cut
  std::optional<SegmentPlan> plan;
  // Index into plan of the packet to hand out next; the read is used up once this reaches
  // plan->count.
  std::size_t next = 0;
  std::atomic<std::uint64_t> bad_segments{0};

  // Batched writes: which TCP families join, and the plan's storage.
  const CoalesceFamilies coalesce;
  // Held through planning and writing, because all senders share the one batch_plan.
  std::mutex batch_mu;
  CoalescePlan batch_plan;
};

namespace {

Error system_error(int err, std::string_view what = {}) {
  std::string text = std::strerror(err);
  if (!what.empty()) text = fmt::format("{}: {}", what, text);
  return Error::typed(std::error_code(err, std::system_category()), std::move(text));
}

std::unexpected<Error> closed_error() {
  return fail_typed(std::make_error_code(std::errc::bad_file_descriptor), std::string(kAdapterClosed));
}

// Waits for readiness unless the device is closed; the awaiting task's
// cancellation slot reaches the wait.
asio::awaitable<boost::system::error_code> wait_ready(TunDevice::Impl& impl,
                                                      asio::socket_base::wait_type type) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&impl, type](auto handler) {
        // Makes the closed check and the start of the wait one step as seen by close(), which sets
        // the flag before it takes this mutex. A wait therefore either sees the flag or is already
        // registered when close() cancels, and none is left parked on a closed socket.
        std::lock_guard guard(impl.wait_mu);
        if (impl.closed.load()) {
          auto ex = asio::get_associated_executor(handler, impl.sd.get_executor());
          // Posted, not called, so the handler does not run inside the initiation while wait_mu is
          // held.
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
          return;
        }
        // An edge that came between the caller's EAGAIN and this call is on record and completes
        // the wait at once, so it is not lost.
        async_wait_ready(impl.sd, type, std::move(handler));
      },
      token);
  co_return ec;
}

// Asio's Linux socket errors carry errno values, so the number is kept under the system category:
// a cancelled wait comes out as ECANCELED.
std::unexpected<Error> wait_failed(const boost::system::error_code& ec) {
  return fail_typed(std::error_code(ec.value(), std::system_category()), ec.message());
}

}  // namespace

TunDevice::TunDevice(std::unique_ptr<Impl> impl, std::string alias) : impl_(std::move(impl)), alias_(std::move(alias)) {}

TunDevice::~TunDevice() { close(); }

// Both descriptors belong to this function from the call on: each failure path closes them, so the
// caller must not.
Result<std::shared_ptr<TunDevice>> TunDevice::adopt(const asio::any_io_executor& ex, int fd, std::string alias,
                                                    int control_socket, bool vnet_header, CoalesceFamilies coalesce) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // Saved first, since the close calls below may overwrite errno.
    int err = errno;
    ::close(fd);
    if (control_socket >= 0) ::close(control_socket);
    return std::unexpected(system_error(err));
  }
  // A run of segments can only be described to the kernel in the virtio-net header; without one,
  // send_batch must take the base class path.
  if (!vnet_header) coalesce = {false, false};
  auto impl = std::make_unique<Impl>(ex, fd, control_socket, vnet_header, coalesce);
  boost::system::error_code ec;
  // Registers fd with the reactor and, on success, hands its ownership to sd. On failure sd does
  // not own it, hence the explicit close below. The protocol is only a label, as sd never
  // transfers data.
  impl->sd.assign(asio::generic::datagram_protocol(AF_UNSPEC, 0), fd, ec);
  if (ec) {
    ::close(fd);
    if (control_socket >= 0) ::close(control_socket);
    return fail_typed(std::error_code(ec.value(), std::system_category()), ec.message());
  }
  return std::shared_ptr<TunDevice>(new TunDevice(std::move(impl), std::move(alias)));
}

void TunDevice::close() {
  // The exchange lets a single caller do the teardown; a second one returns at once, perhaps
  // before the first has finished.
  if (!impl_ || impl_->closed.exchange(true)) return;
  std::unique_lock io(impl_->io_mu);  // lets direct reads and writes in flight finish
  std::lock_guard guard(impl_->wait_mu);
  boost::system::error_code ignored;
  // Ends the pending waits with operation_aborted; the woken tasks test the closed flag before
  // that error.
  impl_->sd.cancel(ignored);
  impl_->sd.close(ignored);
  if (impl_->control >= 0) ::close(impl_->control);
  impl_->control = -1;
}

bool TunDevice::is_closed() const { return impl_->closed.load(); }

std::uint64_t TunDevice::bad_segments() const { return impl_->bad_segments.load(std::memory_order_relaxed); }

Result<void> TunDevice::set_mtu(std::uint16_t mtu) {
  std::shared_lock io(impl_->io_mu);
  if (impl_->closed.load()) return closed_error();
  if (impl_->control < 0) return fail("no control socket for this adapter");
  ifreq ifr{};
  // Copies at most 15 of the 16 bytes; the zeroed ifr supplies the terminator.
  std::memcpy(ifr.ifr_name, alias_.data(), std::min(alias_.size(), sizeof(ifr.ifr_name) - 1));
  ifr.ifr_mtu = mtu;
  if (::ioctl(impl_->control, SIOCSIFMTU, &ifr) != 0) return std::unexpected(system_error(errno));
  return {};
}

asio::awaitable<Result<std::size_t>> tun_send(TunDevice& device, std::span<const std::uint8_t> packet) {
  return device.send(packet);
}

asio::awaitable<Result<std::size_t>> tun_recv(TunDevice& device, std::span<std::uint8_t> buffer) {
  return device.receive(buffer);
}

asio::awaitable<Result<std::size_t>> TunDevice::send(std::span<const std::uint8_t> packet) {
  auto& impl = *impl_;
  for (;;) {
    int err = 0;
    {
      // The lock ends with this block, before the wait: held across the suspension, it would keep
      // close() blocked until the device became ready.
      std::shared_lock io(impl.io_mu);
      if (impl.closed.load()) co_return closed_error();
      auto n = impl.vnet ? write_vnet_packet(impl.fd, packet) : ::write(impl.fd, packet.data(), packet.size());
      if (n >= 0) co_return static_cast<std::size_t>(n);
      err = errno;
    }
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(system_error(err));
    auto ec = co_await wait_ready(impl, asio::socket_base::wait_write);
    // Tested before ec, because close() also shows up as an aborted wait. An error with the flag
    // unset, such as the task's own cancellation, is returned as it is.
    if (impl.closed.load()) co_return closed_error();
    if (ec) co_return wait_failed(ec);
  }
}

asio::awaitable<std::size_t> TunDevice::send_batch(std::span<const std::span<const std::uint8_t>> packets) {
  auto& impl = *impl_;
  if (!impl.coalesce.ipv4 && !impl.coalesce.ipv6) {
    auto each = TunnelAdapter::send_batch(packets);
    co_return co_await std::move(each);
  }
  std::size_t written = 0;
  {
    // Nothing is awaited under these locks: a full queue costs packets instead of suspending the
    // task. A closed device yields a count of 0, not an error.
    std::shared_lock io(impl.io_mu);
    if (impl.closed.load()) co_return 0;
    std::lock_guard batch(impl.batch_mu);
    write_vnet_batch(impl.fd, packets, impl.coalesce, impl.batch_plan, &written);
  }
  co_return written;
}

namespace {

// The next packet of the last read into the buffer, cut to its size as a
// plain read would be.
std::size_t hand_out(TunDevice::Impl& impl, std::span<std::uint8_t> buffer) {
  // Needs a plan with packets left. The index moves on even when the packet is cut: 1400 bytes
  // into a 1000-byte buffer return 1000, and the other 400 are gone.
  const std::size_t index = impl.next++;
  const std::size_t length = segment_length(*impl.plan, index);
  if (length <= buffer.size()) return write_segment(*impl.plan, index, buffer);
  impl.cut.resize(length);
  write_segment(*impl.plan, index, impl.cut);
  std::memcpy(buffer.data(), impl.cut.data(), buffer.size());
  return buffer.size();
}

}  // namespace

asio::awaitable<Result<std::size_t>> TunDevice::receive(std::span<std::uint8_t> buffer) {
  auto& impl = *impl_;
  for (;;) {
    int err = 0;
    {
      std::shared_lock io(impl.io_mu);
      if (impl.closed.load()) co_return closed_error();
      if (!impl.vnet) {
        auto n = ::read(impl.fd, buffer.data(), buffer.size());
        if (n >= 0) co_return static_cast<std::size_t>(n);
        err = errno;
      } else {
        // Packets left from the last read go out before the device is read again. With a count of
        // 3, the call that read returns packet 0, the next two return 1 and 2, and the fourth
        // reads.
        if (impl.plan && impl.next < impl.plan->count) co_return hand_out(impl, buffer);
        auto n = ::read(impl.fd, impl.read_buffer.data(), impl.read_buffer.size());
        if (n >= 0) {
          impl.plan.reset();
          auto plan = plan_segments(ByteView(impl.read_buffer.data(), static_cast<std::size_t>(n)));
          if (!plan) {
            // An unparsable read is counted and skipped, so the receiver sees no error and the
            // loop reads on.
            impl.bad_segments.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          impl.plan = *plan;
          impl.next = 0;
          co_return hand_out(impl, buffer);
        }
        err = errno;
      }
    }
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(system_error(err));
    auto ec = co_await wait_ready(impl, asio::socket_base::wait_read);
    if (impl.closed.load()) co_return closed_error();
    if (ec) co_return wait_failed(ec);
  }
}

Result<std::shared_ptr<TunDevice>> create_tun(const asio::any_io_executor& ex, std::string_view name,
                                              std::span<const AdapterAddress> networks, std::uint16_t mtu,
                                              const TunOptions& options) {
  const std::string& path = options.device_path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
    return fail_typed(std::make_error_code(std::errc::no_such_file_or_directory), fmt::format("{} is missing", path));
  if (!utf8_valid(path)) return fail("the program's path is not valid Unicode");

  auto settings = adapter_settings(std::string(name), networks, mtu);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // IFNAMSIZ is 16 including the terminator, so 15 bytes is the longest name accepted. The
  // unbounded memcpy into ifr_name below relies on this check.
  if (settings->name.size() >= IFNAMSIZ || settings->name.find('/') != std::string::npos)
    return fail(fmt::format("invalid adapter name {}", settings->name));

  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno, path));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offloads ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, settings->name.data(), settings->name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(system_error(err));
  }
  // The kernel writes the name it gave the interface back into ifr; the steps below must use that
  // one.
  std::string alias(ifr.ifr_name, ::strnlen(ifr.ifr_name, sizeof(ifr.ifr_name)));
  CoalesceFamilies coalesce{false, false};
  if (options.offloads) {
    const auto offloads = enable_tun_offloads(fd);
    coalesce = offloads.families();
    observe::log_info("qel_platform::net", "TUN device {}: offloads {}", alias, offloads.describe());
  }
  // Kept for MTU changes later: it acts in the namespace the device is in.
  int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Either family serves for the MTU ioctl, so IPv6 steps in where IPv4 sockets are unavailable.
  // If both fail, creation goes on and only set_mtu reports an error.
  if (control < 0) control = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  // The header flag follows how the device was opened, not which offloads were accepted: with
  // IFF_VNET_HDR every read and write carries the header.
  auto device = TunDevice::adopt(ex, fd, alias, control, options.offloads, coalesce);
  if (!device) return device;

  ProcessRunner own_runner;
  CommandRunner& runner = options.runner ? *options.runner : own_runner;
  std::vector<std::vector<std::string>> steps;
  steps.push_back({"link", "set", "dev", alias, "mtu", std::to_string(mtu)});
  if (settings->ipv4) steps.push_back({"addr", "add", settings->ipv4->to_string(), "dev", alias});
  for (const auto& v6 : settings->ipv6) steps.push_back({"-6", "addr", "add", v6.to_string(), "dev", alias, "nodad"});
  // Comes last, so the interface carries no traffic before its MTU and addresses are set. The
  // "nodad" above skips duplicate address detection, which would delay use of the IPv6 addresses.
  steps.push_back({"link", "set", "dev", alias, "up"});
  for (auto& args : steps) {
    auto done = run_command_blocking(runner, "ip", std::move(args));
    if (!done) {
      (*device)->close();  // the interface goes with the descriptor
      return std::unexpected(std::move(done.error()));
    }
  }
  return device;
}

}  // namespace qel::platform
