#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/uplink.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel-core/async/notify.hpp"
#include "qel-core/async/race.hpp"
#include "qel-core/async/random.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/frame.hpp"
#include "qel-core/packet.hpp"
#include "qel-core/padding.hpp"

namespace qel::client {
namespace {

namespace asio = boost::asio;
using observe::DropReason;
using SteadyTime = core::Clock::SteadyTime;

constexpr std::chrono::milliseconds kTick{10};
// Packets handled back to back before the reader lets other tasks run: a
// busy adapter answers every read at once, and the loop would never give
// up its thread otherwise.
constexpr unsigned kYieldEvery = 1024;
// Room behind a packet so that padding extends it in place.
constexpr std::size_t kPaddingRoom = 1024;
constexpr std::uint8_t kIcmpv6 = 58;
// The longest wait for a lone tunnel's room. A tunnel that has none by then
// is taken for stalled: its packets are send_error drops, without a wait,
// until it has room again.
constexpr std::chrono::milliseconds kRoomWait{200};

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

bool in_any(const std::vector<IpNetwork>& nets, const IpAddr& a) {
  return std::any_of(nets.begin(), nets.end(), [&](const IpNetwork& n) { return n.contains(a); });
}

bool special_source(const IpAddr& a) {
  auto o = a.octets();
  if (a.is_v4()) {
    const bool all_zero = o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0;
    const bool all_ones = o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255;
    return all_zero || all_ones || o[0] == 127 || (o[0] == 169 && o[1] == 254) || (o[0] & 0xF0) == 224;
  }
  return a.is_unspecified() || a.is_loopback() || o[0] == 0xFF || (o[0] == 0xFE && (o[1] & 0xC0) == 0x80);
}

class Uplink {
 public:
  Uplink(std::shared_ptr<SessionRecord> s, const observe::MetricRegistry& m)
      : s_(std::move(s)),
        m_(m),
        clock_(*s_->clock),
        padding_(s_->padding_enabled, s_->padding_budget_percent),
        random_(s_->random_source()),
        icmp_limiter_(clock_.now()),
        reset_limiter_(clock_.now()) {
    parity_frame_.reserve(3 + 2 + kUplinkReadWindow);
  }

  asio::awaitable<Error> read_loop();
  asio::awaitable<void> tick_loop();

 private:
  bool tick_due() const { return clock_.now() >= next_tick_; }
  void tick();
  asio::awaitable<void> handle(std::size_t n, std::size_t window);
  asio::awaitable<void> reply(core::ReplyLimiter& limiter, ByteView packet);
  asio::awaitable<void> write_reply(ByteView packet);
  void send_parity(transport::Tunnel& tunnel, const core::FecCompleted& done);
  void drop(DropReason r) { m_.tunnel_drop(r).inc(); }
  void age();
  asio::awaitable<void> wait_for_room(const std::shared_ptr<transport::Tunnel>& tunnel);
  bool stalled(const transport::Tunnel& tunnel);
  void forget_stalled(const transport::Tunnel& tunnel);

  std::shared_ptr<SessionRecord> s_;
  const observe::MetricRegistry& m_;
  core::Clock& clock_;
  core::PaddingPolicy padding_;
  // Padding lengths show on the wire, so they come from the run's strong
  // source (the system's), drawn in blocks to stay cheap per packet.
  core::RandomBuffer random_;
  core::ReplyLimiter icmp_limiter_;
  core::ReplyLimiter reset_limiter_;
  UplinkFecGroup fec_;
  // Wakes the ticker when a group opens: the ticks only age open groups,
  // so an idle tunnel arms no timer at all.
  core::Notify group_opened_;
  SteadyTime next_tick_ = clock_.now() + kTick;
  Bytes buffer_;
  Bytes parity_frame_;
  // Tunnels whose room did not come within kRoomWait, until they have room.
  std::vector<std::weak_ptr<transport::Tunnel>> stalled_;
};

asio::awaitable<Error> Uplink::read_loop() {
  auto& adapter = *s_->adapter;
  for (unsigned run = 1;; ++run) {
    // A packet longer than the window would be cut by the read; the window
    // follows the tunnel MTU so that such packets are only the oversized.
    const std::size_t window =
        std::max<std::size_t>(kUplinkReadWindow, s_->uplink_limits.tunnel_mtu.load(std::memory_order_relaxed));
    if (buffer_.capacity() < core::kSendHeadroom + window + kPaddingRoom)
      buffer_.reserve(core::kSendHeadroom + window + kPaddingRoom);
    buffer_.resize(core::kSendHeadroom + window);
    auto read = adapter.receive(std::span(buffer_).subspan(core::kSendHeadroom, window));
    auto n = co_await std::move(read);
    if (!n) co_return std::move(n.error());
    m_.tun_read_packets_total.inc();
    // A read that did not wait may meet a tick that is due as well: either
    // goes first, at even odds.
    const bool tick_first = tick_due() && (random_.next_u32() & 1) != 0;
    if (tick_first) tick();
    auto handled = handle(*n, window);
    co_await std::move(handled);
    if (!tick_first && tick_due()) tick();
    if (run % kYieldEvery == 0) {
      auto pass = asio::post(asio::use_awaitable);
      co_await std::move(pass);
    }
  }
}

// Ticks while the reader waits; while packets flow, the reader takes the
// ticks that fall due between them. With no group open a tick has nothing
// to do, so the ticker parks until one opens: a tick missed meanwhile is a
// stall like any other and the schedule restarts from the next tick.
asio::awaitable<void> Uplink::tick_loop() {
  for (;;) {
    if (!fec_.open()) {
      auto opened = group_opened_.notified();
      co_await std::move(opened);
      continue;
    }
    auto wait = core::sleep_until(clock_, next_tick_);
    co_await std::move(wait);
    if (tick_due()) tick();
  }
}

void Uplink::tick() {
  const auto now = clock_.now();
  next_tick_ += kTick;
  // After a stall, tick again 10 ms from now rather than catching up.
  if (next_tick_ <= now) next_tick_ = now + kTick;
  age();
}

void Uplink::age() {
  if (!fec_.due(clock_.now())) return;
  auto tunnel = pick_path(s_->paths, 0);
  if (!tunnel) return;  // stays open until a path is there
  if (auto done = fec_.close()) send_parity(*tunnel, *done);
}

void Uplink::send_parity(transport::Tunnel& tunnel, const core::FecCompleted& done) {
  core::encode_fec_parity_frame(parity_frame_, done.group, done.count, done.parity);
  if (!tunnel.send_datagram(parity_frame_)) drop(DropReason::SendError);
}

asio::awaitable<void> Uplink::write_reply(ByteView packet) {
  auto write = s_->adapter->send(packet);
  auto written = co_await std::move(write);
  if (!written) drop(DropReason::TunError);
}

asio::awaitable<void> Uplink::reply(core::ReplyLimiter& limiter, ByteView packet) {
  if (!limiter.allow(clock_.now())) co_return;
  auto write = write_reply(packet);
  co_await std::move(write);
}

bool Uplink::stalled(const transport::Tunnel& tunnel) {
  std::erase_if(stalled_, [](const std::weak_ptr<transport::Tunnel>& w) { return w.expired(); });
  return std::any_of(stalled_.begin(), stalled_.end(),
                     [&](const std::weak_ptr<transport::Tunnel>& w) { return w.lock().get() == &tunnel; });
}

void Uplink::forget_stalled(const transport::Tunnel& tunnel) {
  std::erase_if(stalled_, [&](const std::weak_ptr<transport::Tunnel>& w) {
    auto t = w.lock();
    return !t || t.get() == &tunnel;
  });
}

// The send never waits and a full queue is a loss; so that the queue of a
// lone tunnel does not fill, the uplink waits for its room first and
// meanwhile reads no more packets: the sender's TCP then slows down on its
// own queue instead of losing segments in ours. The wait is bounded, as
// every flow waits with it.
asio::awaitable<void> Uplink::wait_for_room(const std::shared_ptr<transport::Tunnel>& tunnel) {
  if (!tunnel->send_blocked()) {
    if (!stalled_.empty()) forget_stalled(*tunnel);
    co_return;
  }
  if (stalled(*tunnel)) co_return;
  auto room = tunnel->send_room();
  auto bound = core::sleep_for(clock_, kRoomWait);
  // Apart: the reader is itself an arm of the task's race with the ticker.
  auto either = core::race_apart(std::move(room), std::move(bound));
  auto which = co_await std::move(either);
  if (which.index() == 1) stalled_.push_back(tunnel);
}

asio::awaitable<void> Uplink::handle(std::size_t n, std::size_t window) {
  buffer_.resize(core::kSendHeadroom + n);
  const ByteView packet = ByteView(buffer_).subspan(core::kSendHeadroom);

  // 1. Header: lengths must match the read exactly.
  auto info = core::check_ip_packet(packet);
  if (!info || info->length != n) {
    // A read that filled the window with a packet that claims more was cut:
    // the packet is too big, not malformed.
    const bool cut = n == window && !info && info.error() == core::FrameError::length_mismatch();
    drop(cut ? DropReason::TooBig : DropReason::Invalid);
    co_return;
  }

  // 2. Neighbour solicitations for blocked targets are answered here.
  if (!s_->blocked_set.empty()) {
    if (auto advert = neighbour_advertisement(packet, s_->blocked_set)) {
      auto write = write_reply(*advert);
      co_await std::move(write);
      co_return;
    }
  }

  // 3. Destination.
  if (!s_->allowed_set.contains(info->destination)) {
    drop(DropReason::NoRoute);
    if (s_->blocked_set.contains(info->destination)) {
      if (auto r = core::icmp_unreachable(packet)) {
        auto sent = reply(icmp_limiter_, *r);
        co_await std::move(sent);
      }
    }
    co_return;
  }

  // 4. Source.
  if (source_is_stale(s_->address_set, info->source)) {
    drop(DropReason::StaleSource);
    if (auto r = core::tcp_reset_reply(packet)) {
      auto sent = reply(reset_limiter_, *r);
      co_await std::move(sent);
    }
    co_return;
  }

  // 5. Path.
  auto tunnel = pick_path(s_->paths, core::flow_hash(packet));
  const std::uint16_t mtu = s_->uplink_limits.tunnel_mtu.load(std::memory_order_relaxed);
  if (mtu == 0 || !tunnel) {
    drop(DropReason::NoPath);
    co_return;
  }

  // 6. Datagram limit.
  const std::size_t limit =
      tunnel->max_datagram_size().value_or(s_->uplink_limits.datagram_limit.load(std::memory_order_relaxed));

  // 7. FEC only with one tunnel, so a group and its parity share a path.
  const bool single = s_->paths.size() == 1;
  const unsigned fec = single ? s_->fec_group_choice.load(std::memory_order_relaxed) : 0;

  ByteView frame;
  std::size_t pad = 0;
  std::optional<core::FecCompleted> finished;
  if (fec != 0 && n <= mtu && n + 5 <= limit) {
    // 8. FEC way.
    const bool was_open = fec_.open();
    auto pos = fec_.add(packet, fec, clock_.now());
    finished = pos.completed;
    if (!was_open && fec_.open()) group_opened_.notify_one();
    auto framed = core::frame_too_big_reply(buffer_, mtu, limit, pos.group, pos.index);
    auto* ready = std::get_if<core::FecFrameReady>(&framed);
    if (!ready) {  // not reached: the checks above already hold
      drop(DropReason::TooBig);
      co_return;
    }
    frame = ready->frame;
  } else {
    // 9. A packet outside FEC ends the open group first.
    if (auto done = fec_.close(); done && single) send_parity(*tunnel, *done);
    // 10. Size.
    if (n > mtu || n + 1 > limit) {
      drop(DropReason::TooBig);
      if (auto r = core::icmp_too_big(packet, mtu)) {
        auto sent = reply(icmp_limiter_, *r);
        co_await std::move(sent);
      }
      co_return;
    }
    if (padding_.enabled()) pad = padding_.padding_for(packet, limit, random_.next_u32(), clock_.now());
    frame = core::encode_data_frame(buffer_, pad);
  }

  // 11. Send. A lone tunnel is waited for. With bonding, a wait for one
  // connection would stop the reads for the flows of all the others, and a
  // congested connection that is alive gets room back within any bound,
  // packet after packet: a full connection's packet is a loss at once.
  if (single && (tunnel->send_blocked() || !stalled_.empty())) {
    auto room = wait_for_room(tunnel);
    co_await std::move(room);
  }
  if (tunnel->send_datagram(frame)) {
    m_.tunnel_tx_packets_total.inc();
    m_.tunnel_tx_bytes_total.inc_by(n);
    if (pad != 0) m_.padding_bytes_total.inc_by(pad);
  } else {
    drop(DropReason::SendError);
  }
  // 12. The parity of a group this packet finished.
  if (finished) send_parity(*tunnel, *finished);
}

}  // namespace

std::uint64_t path_weight(std::uint64_t connection_number, std::uint32_t flow_hash) {
  return mix(std::uint64_t{flow_hash} ^ (connection_number * 0x9E3779B97F4A7C15ull));
}

std::optional<std::size_t> pick_entry(std::span<const PathSet::Entry> entries, std::uint32_t flow_hash) {
  if (entries.empty()) return std::nullopt;
  if (entries.size() == 1) return 0;
  std::size_t best = 0;
  std::uint64_t best_weight = path_weight(entries[0].number, flow_hash);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const std::uint64_t w = path_weight(entries[i].number, flow_hash);
    if (w >= best_weight) {
      best = i;
      best_weight = w;
    }
  }
  return best;
}

std::shared_ptr<transport::Tunnel> pick_path(const PathSet& paths, std::uint32_t flow_hash) {
  return paths.read([&](const std::vector<PathSet::Entry>& entries) -> std::shared_ptr<transport::Tunnel> {
    auto i = pick_entry(entries, flow_hash);
    if (!i) return nullptr;
    return entries[*i].tunnel;
  });
}

bool source_is_stale(const AddressSet& addresses, const IpAddr& source) {
  if (special_source(source)) return false;
  const auto& family = source.is_v4() ? addresses.v4 : addresses.v6;
  if (family.empty()) return false;
  return !in_any(family, source);
}

std::optional<std::array<std::uint8_t, 64>> neighbour_advertisement(ByteView p, const core::RouteSet& blocked) {
  if (blocked.empty() || p.size() < 64 || (p[0] >> 4) != 6 || p[6] != kIcmpv6 || p[40] != 135) return std::nullopt;
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> target{};
  std::memcpy(source.data(), p.data() + 8, 16);
  std::memcpy(target.data(), p.data() + 48, 16);
  if (std::all_of(source.begin(), source.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  if (!blocked.contains(IpAddr(target))) return std::nullopt;

  std::array<std::uint8_t, 64> a{};
  a[0] = 0x60;
  a[5] = 24;  // payload length
  a[6] = kIcmpv6;
  a[7] = 255;  // hop limit
  std::memcpy(a.data() + 8, target.data(), 16);
  std::memcpy(a.data() + 24, source.data(), 16);
  a[40] = 136;
  a[44] = 0x60;  // solicited, override
  std::memcpy(a.data() + 48, target.data(), 16);
  static constexpr std::array<std::uint8_t, 8> kPseudoTail = {0, 0, 0, 24, 0, 0, 0, kIcmpv6};
  const std::uint16_t sum = core::internet_checksum(
      {ByteView(a).subspan(8, 16), ByteView(a).subspan(24, 16), ByteView(kPseudoTail), ByteView(a).subspan(40, 24)});
  a[42] = static_cast<std::uint8_t>(sum >> 8);
  a[43] = static_cast<std::uint8_t>(sum);
  return a;
}

core::FecPosition UplinkFecGroup::add(ByteView packet, unsigned choice, core::Clock::SteadyTime now) {
  core::fec_group_size(encoder_, std::min<unsigned>(choice, core::FecEncoder::kMaxGroupSize));
  const bool was_empty = !open();
  auto pos = core::fec_accumulate(encoder_, packet);
  if (was_empty) start_ = now;
  if (pos.completed) start_.reset();
  return pos;
}

std::optional<core::FecCompleted> UplinkFecGroup::close() {
  start_.reset();
  return encoder_.close_group();
}

bool UplinkFecGroup::due(core::Clock::SteadyTime now) const {
  return open() && start_ && now - *start_ >= kMaxAge;
}

asio::awaitable<Error> uplink_task(std::shared_ptr<SessionRecord> session, std::shared_ptr<transport::Tunnel> tunnel) {
  auto run = uplink_task(std::move(session), std::move(tunnel), observe::metrics());
  co_return co_await std::move(run);
}

asio::awaitable<Error> uplink_task(std::shared_ptr<SessionRecord> session, std::shared_ptr<transport::Tunnel>,
                                   const observe::MetricRegistry& metrics) {
  // Tunnels come from the path set per packet; the one of the path is there.
  Uplink up(std::move(session), metrics);
  // The reader and the ticker share the task's state on one strand; only
  // the reader ever ends.
  auto both = core::race(up.read_loop(), up.tick_loop());
  auto ended = co_await std::move(both);
  co_return std::move(std::get<0>(ended));
}

}  // namespace qel::client
