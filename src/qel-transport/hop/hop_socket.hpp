#pragma once
// The UDP socket under one QUIC tunnel. The QUIC connection always addresses
// the node's configured address; this socket sends to the node port in use
// and presents replies from the node's hop ports as coming from the
// configured address. Moving opens a fresh local socket; the one left keeps
// receiving for 10 s so that packets in flight are not lost.
//
// All socket I/O runs on the executor given at creation (the connection's
// strand); moves and range updates may come from any thread.

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "qel-core/async/clock.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/bytes.hpp"
#include "qel-core/control.hpp"
#include "qel-core/error.hpp"
#include "qel-transport/connector.hpp"

namespace qel::transport {

using core::PortRange;
using udp_endpoint = boost::asio::ip::udp::endpoint;

// Creates and binds one non-blocking UDP socket; the error is the system's.
using UdpSocketFactory =
    std::function<std::expected<boost::asio::ip::udp::socket, std::error_code>(boost::asio::any_io_executor, const udp_endpoint& bind)>;

// Close-on-exec, dual-stack for IPv6, 4 MiB buffers asked for (a refusal is
// ignored), non-blocking, bound.
std::expected<boost::asio::ip::udp::socket, std::error_code> make_udp_socket(boost::asio::any_io_executor ex,
                                                                             const udp_endpoint& bind);

// Same family, address and port; for IPv6 also flow label and scope id.
bool same_socket_address(const udp_endpoint& a, const udp_endpoint& b);

class HopSocket : public std::enable_shared_from_this<HopSocket> {
 public:
  // Called on the executor for every datagram received, after the source
  // rewrite; the datagrams of one wake-up come back to back, in order, and
  // the executor runs nothing else in between. `data` is valid only during
  // the call.
  using Receiver = std::function<void(const udp_endpoint& from, ByteView data)>;
  // Called on the executor after every move, with the new local endpoint.
  using MoveObserver = std::function<void(const udp_endpoint& local)>;

  static inline constexpr std::chrono::seconds kRetireAfter{10};
  static inline constexpr std::size_t kMaxRetiring = 3;
  // Receive batching: datagrams per system call, system calls per wake-up,
  // and the largest datagram read (the QUIC connection announces it).
  static inline constexpr std::size_t kReceiveBatch = 16;
  static inline constexpr std::size_t kReceiveRounds = 4;
  static inline constexpr std::size_t kReceiveSlot = 4096;
  // Room for one read of datagrams joined by UDP_GRO.
  static inline constexpr std::size_t kReceiveBuffer = 65536;

  static std::expected<std::shared_ptr<HopSocket>, std::error_code> create(boost::asio::any_io_executor ex,
                                                                           udp_endpoint server, udp_endpoint bind,
                                                                           UdpSocketFactory factory,
                                                                           HopSchedule schedule,
                                                                           core::Clock& clock = core::system_clock());
  ~HopSocket();
  HopSocket(const HopSocket&) = delete;
  HopSocket& operator=(const HopSocket&) = delete;

  // Starts receiving on every socket; call once, on the executor.
  void start(Receiver receiver, MoveObserver on_move = {});
  // Stops receiving and the hop task; sockets close when the last
  // reference goes. Idempotent.
  void stop();

  // Sends without waiting: a datagram to the configured server goes to the
  // node port in use. would_block is returned as is.
  std::error_code send(const udp_endpoint& dest, ByteView data);
  // Several datagrams of `segment` bytes back to back (the last may be
  // shorter) in one send where the system segments UDP, else one by one.
  std::error_code send_segments(const udp_endpoint& dest, ByteView data, std::size_t segment);

  // A fresh local socket and the given node port. On failure nothing changes.
  std::expected<void, std::error_code> rebind(std::uint16_t port);
  // Drops retiring sockets whose time is up; the earliest expiry left.
  std::optional<core::Clock::SteadyTime> expire_retiring();

  // Hop port operations (see hop_task.cpp).
  std::expected<bool, std::error_code> set_hop_ports(std::vector<PortRange> ranges);
  std::expected<std::optional<std::uint16_t>, std::error_code> hop();
  // A hop asked for out of schedule (heavy loss): when it moved, the hop
  // task is woken once, so the next scheduled hop is a full delay away and
  // the socket left behind retires after its 10 s.
  std::expected<std::optional<std::uint16_t>, std::error_code> hop_now();

  const udp_endpoint& server() const { return server_; }
  udp_endpoint local_endpoint() const;
  std::uint16_t port() const;
  std::vector<PortRange> ranges() const;
  std::size_t retiring_count() const;
  std::uint64_t hop_counter() const;
  const HopSchedule& schedule() const { return schedule_; }
  core::Clock& clock() const { return clock_; }
  // "HopSocket { server: .., port: .., ranges: [..], retiring: n, .. }"
  std::string debug() const;

 private:
  struct Entry;
  HopSocket(boost::asio::any_io_executor ex, udp_endpoint server, UdpSocketFactory factory, udp_endpoint bind,
            HopSchedule schedule, core::Clock& clock);
  // at_once: read again after a turn of the executor instead of waiting.
  void receive_on(std::shared_ptr<Entry> entry, bool at_once = false);
  bool drain(Entry& e);
  void deliver(const udp_endpoint& from, ByteView data);
  // Hands sockets to the executor to be closed there.
  void dispose(std::vector<std::shared_ptr<Entry>> entries);
  void drop_expired_locked(core::Clock::SteadyTime now, std::vector<std::shared_ptr<Entry>>& dropped);

  boost::asio::any_io_executor ex_;
  const udp_endpoint server_;
  const UdpSocketFactory factory_;
  const udp_endpoint bind_;
  const HopSchedule schedule_;
  core::Clock& clock_;

  mutable std::shared_mutex mu_;
  std::vector<PortRange> ranges_;
  struct Retiring {
    std::shared_ptr<Entry> entry;
    core::Clock::SteadyTime expiry;
  };
  std::vector<Retiring> retiring_;  // oldest first
  std::shared_ptr<Entry> current_;
  std::uint64_t hops_ = 0;
  std::uint16_t port_ = 0;

  // Receiver and observer are set once on the executor and used there only.
  Receiver receiver_;
  MoveObserver on_move_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> gso_ok_{true};

  friend class HopTaskAccess;
  core::Notify wake_;
  std::mutex task_mu_;
  std::optional<core::JoinHandle<void>> task_;
};

// Draws the delay before the next scheduled hop.
std::chrono::milliseconds hop_delay(const HopSchedule& schedule);

}  // namespace qel::transport
