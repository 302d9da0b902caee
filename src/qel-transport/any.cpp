#include "qel-transport/any.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "qel-core/async/notify.hpp"
#include "qel-core/async/random.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-transport/http3/datagram_tunnel.hpp"
#include "qel-transport/tls/tls_connect.hpp"

namespace qel::transport {

namespace asio = boost::asio;

namespace {

struct AddrHash {
  std::size_t operator()(const SocketAddr& a) const noexcept {
    return std::hash<IpAddr>()(a.ip) ^ (std::size_t{a.port} << 1) ^ (std::size_t{a.scope_id} << 17);
  }
};

struct EndpointMemory {
  std::mutex mu;
  std::unordered_map<SocketAddr, core::Clock::SteadyTime, AddrHash> until;
};

EndpointMemory& memory() {
  static EndpointMemory m;
  return m;
}

using TunnelResult = Result<std::shared_ptr<Tunnel>>;

// One attempt: started on demand as a child task, its result left in a
// slot. The task is aborted when the attempt goes, so dropping connect_any
// drops whatever the attempt opened.
struct Attempt {
  TransportKind kind;
  std::optional<asio::awaitable<TunnelResult>> pending;  // made, not started
  std::optional<core::ScopedTask<void>> task;
  struct Slot {
    std::optional<TunnelResult> value;
    std::atomic<bool> ready{false};  // set once value is in place
  };
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();

  bool started() const { return task.has_value(); }
  bool done() const { return slot->ready.load(std::memory_order_acquire); }
  const TunnelResult& result() const { return *slot->value; }

  void start(asio::any_io_executor ex, core::Notify notify) {
    auto run = [](asio::awaitable<TunnelResult> aw, std::shared_ptr<Slot> slot,
                  core::Notify n) -> asio::awaitable<void> {
      auto r = co_await std::move(aw);
      slot->value.emplace(std::move(r));
      slot->ready.store(true, std::memory_order_release);
      n.notify_one();
    };
    task.emplace(core::spawn(ex, run(std::move(*pending), slot, std::move(notify))));
    pending.reset();
  }
};

// Waits until one of the started attempts has a result or the deadline
// passes; the index of a finished attempt (checked in random order), or
// nothing at the deadline.
asio::awaitable<std::optional<std::size_t>> wait_any(std::array<Attempt*, 2> attempts, core::Notify notify,
                                                     core::Clock& clock, std::optional<core::Clock::SteadyTime> deadline) {
  for (;;) {
    const std::size_t first = core::system_random().next_u32() % 2;
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t i = (first + k) % 2;
      if (attempts[i]->started() && attempts[i]->done()) co_return i;
    }
    if (deadline && clock.now() >= *deadline) co_return std::nullopt;
    if (deadline) {
      auto woken = notify.notified();
      auto timer = core::sleep_until(clock, *deadline);
      // Apart: a caller racing this connect keeps its own stop or time limit.
      auto either = core::race_apart(std::move(woken), std::move(timer));
      (void)co_await std::move(either);
    } else {
      co_await notify.notified();
    }
  }
}

}  // namespace

bool udp_blocked_recently(const SocketAddr& endpoint, core::Clock& clock) {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  auto it = m.until.find(endpoint);
  return it != m.until.end() && clock.now() < it->second;
}

void remember_udp_outcome(const SocketAddr& endpoint, bool udp_failed, core::Clock& clock) {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  if (udp_failed)
    m.until[endpoint] = clock.now() + kUdpFailureMemory;
  else
    m.until.erase(endpoint);
}

TransportError combine_attempt_errors(const Error& first, const Error& second) {
  return TransportError::connect(first.display() + "; " + second.display());
}

asio::awaitable<Result<std::shared_ptr<Tunnel>>> connect_any(SocketAddr endpoint, const Connector& connector,
                                                             std::string server_name) {
  if (connector.mode == TransportMode::Udp) co_return co_await connect_quic(endpoint, connector.quic, server_name);
  if (connector.mode == TransportMode::Tcp) co_return co_await connect_tls(endpoint, connector.tls, server_name);

  core::Clock& clock = connector.quic.clock ? *connector.quic.clock : core::system_clock();
  auto ex = co_await asio::this_coro::executor;
  core::Notify notify;
  Attempt quic{TransportKind::Quic, connect_quic(endpoint, connector.quic, server_name), {}};
  Attempt tls{TransportKind::TlsTcp, connect_tls(endpoint, connector.tls, server_name), {}};
  const bool tls_first = udp_blocked_recently(endpoint, clock);
  Attempt& primary = tls_first ? tls : quic;
  Attempt& secondary = tls_first ? quic : tls;
  std::array<Attempt*, 2> both{&primary, &secondary};

  auto ok = [](const Attempt& a) { return a.result().has_value(); };
  auto wait_for = [&](Attempt& a) { return wait_any({&a, &a}, notify, clock, std::nullopt); };
  auto both_failed = [&] {
    return fail(combine_attempt_errors(primary.result().error(), secondary.result().error()));
  };

  primary.start(ex, notify);
  std::optional<std::size_t> first = co_await wait_any(both, notify, clock, clock.now() + connector.head_start);
  if (first) {
    // The primary finished within its head start; a failure lets the
    // secondary start at once.
    if (!ok(primary)) {
      secondary.start(ex, notify);
      co_await wait_for(secondary);
      if (!ok(secondary)) co_return both_failed();
      first = 1;
    }
  } else {
    secondary.start(ex, notify);
    first = co_await wait_any(both, notify, clock, std::nullopt);
    if (!ok(*both[*first])) {
      const std::size_t other = 1 - *first;
      co_await wait_for(*both[other]);
      if (!ok(*both[other])) co_return both_failed();
      first = other;
    }
  }
  Attempt& winner = *both[*first];
  auto tunnel = *winner.result();
  // A QUIC win clears the mark and a TLS win sets it, also when QUIC never
  // started: where UDP is blocked, every connect then starts with TLS
  // instead of waiting out the head start again once the mark expires. A
  // TLS path that ends for loss or on request clears it (the main loop).
  remember_udp_outcome(endpoint, winner.kind == TransportKind::TlsTcp, clock);
  co_return tunnel;
}

}  // namespace qel::transport
