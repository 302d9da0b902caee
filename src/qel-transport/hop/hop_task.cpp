/*
 * Picks node ports at random and moves a HopSocket to them, on a schedule or on request. Setting
 * ranges starts port_hop_task() or wakes the one running; clearing them aborts it and goes back to
 * the configured port. The task and hop_now() both move through hop(), which chooses under mu_ and
 * leaves the switch to rebind(). A wake restarts the task's delay, and between hops the task also
 * drops retired sockets whose time is up.
 */
#include "qel-transport/hop/hop_task.hpp"

#include <algorithm>
#include <random>

#include "qel-core/async/random.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-observe/log.hpp"

namespace qel::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHopTarget = "qel_transport::hop";
constexpr std::chrono::seconds kRetireCheck{10};

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng(core::system_random().next_u64());
  return rng;
}

}  // namespace

std::chrono::milliseconds hop_delay(const HopSchedule& schedule) {
  if (schedule.fixed) return schedule.min;
  // std::max keeps the bounds ordered, as the distribution requires: min 5000 with max 3000 gives
  // exactly 5000.
  std::uniform_int_distribution<std::int64_t> d(schedule.min.count(), std::max(schedule.min, schedule.max).count());
  return std::chrono::milliseconds(d(thread_rng()));
}

std::expected<std::optional<std::uint16_t>, std::error_code> HopSocket::hop() {
  std::uint16_t chosen = 0;
  {
    std::shared_lock lock(mu_);
    if (ranges_.empty()) return std::optional<std::uint16_t>{};
    std::uint64_t total = 0;
    for (const auto& r : ranges_) total += std::uint64_t{r.last} - r.first + 1;
    const std::uint32_t draw = std::uniform_int_distribution<std::uint32_t>()(thread_rng());
    // The ranges act as one list of ports: for 100-102 and 200-201, total is 5 and index 3 becomes
    // port 200.
    std::uint64_t index = draw % total;
    auto port_at = [&](std::uint64_t i) {
      for (const auto& r : ranges_) {
        const std::uint64_t n = std::uint64_t{r.last} - r.first + 1;
        if (i < n) return static_cast<std::uint16_t>(r.first + i);
        i -= n;
      }
      return ranges_.back().last;
    };
    chosen = port_at(index);
    // A draw of the port in use takes the next in the list, wrapping at the end: in that example,
    // 201 in use becomes 100.
    if (total > 1 && chosen == port_) chosen = port_at(index + 1 == total ? 0 : index + 1);
  }
  auto r = rebind(chosen);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::uint16_t>(chosen);
}

std::expected<std::optional<std::uint16_t>, std::error_code> HopSocket::hop_now() {
  auto moved = hop();
  if (moved && *moved) wake_.notify_one();
  return moved;
}

std::expected<bool, std::error_code> HopSocket::set_hop_ports(std::vector<PortRange> ranges) {
  // Hopping is only ever on towards IPv4 nodes.
  if (server_.address().is_v6()) ranges.clear();
  bool had_ranges = false;
  bool must_move = false;
  {
    std::unique_lock lock(mu_);
    had_ranges = !ranges_.empty();
    // The configured port needs no move at once; the task leaves it at the first scheduled hop.
    // Any other port is kept only if the new ranges contain it.
    if (port_ != server_.port()) {
      bool inside = false;
      for (const auto& r : ranges)
        if (r.first <= port_ && port_ <= r.last) inside = true;
      must_move = ranges.empty() || !inside;
    }
    ranges_ = ranges;
  }
  if (!ranges.empty()) {
    if (must_move) {
      auto h = hop();
      if (!h) return std::unexpected(h.error());
    }
    std::lock_guard lock(task_mu_);
    if (!task_ || task_->is_finished()) {
      task_.emplace(core::spawn(ex_, port_hop_task(weak_from_this(), wake_, schedule_, clock_)));
    } else {
      wake_.notify_one();
    }
    return true;
  }
  {
    std::lock_guard lock(task_mu_);
    if (task_) task_->abort();
    task_.reset();
  }
  if (had_ranges) {
    auto r = rebind(server_.port());
    if (!r) return std::unexpected(r.error());
  }
  return false;
}

asio::awaitable<void> port_hop_task(std::weak_ptr<HopSocket> socket, core::Notify wake, HopSchedule schedule,
                                    core::Clock& clock) {
  auto next_hop = clock.now() + hop_delay(schedule);
  auto wake_at = next_hop;
  for (;;) {
    auto woken = wake.notified();
    auto timer = core::sleep_until(clock, wake_at);
    auto either = core::race_apart(std::move(woken), std::move(timer));
    auto which = co_await std::move(either);
    const auto now = clock.now();
    if (which.index() == 0) {
      next_hop = now + hop_delay(schedule);
      // A wake may follow a hop that left a socket behind, so look again within 10 s even if the
      // next hop is later.
      wake_at = std::min<core::Clock::SteadyTime>(next_hop, now + kRetireCheck);
      continue;
    }
    // This reference lasts one iteration, so the sleeping task does not keep the socket alive.
    auto strong = socket.lock();
    if (!strong) co_return;
    if (now >= next_hop) {
      // Drawn before the attempt, so a failed hop also waits a full delay.
      next_hop = now + hop_delay(schedule);
      auto moved = strong->hop();
      if (!moved) {
        observe::log_debug(kHopTarget, {observe::Field{"error", moved.error().message()}},
                           "UDP port hop failed; staying on the port");
      } else if (!*moved) {
        co_return;
      } else {
        observe::log_debug(kHopTarget, {observe::Field{"port", std::to_string(**moved)}}, "UDP port hop");
      }
    }
    auto earliest = strong->expire_retiring();
    wake_at = next_hop;
    if (earliest && *earliest < wake_at) wake_at = *earliest;
  }
}

}  // namespace qel::transport
