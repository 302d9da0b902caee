#pragma once
// Awaitable sleeps and time-outs on an injected Clock: an Asio steady timer
// for a real clock, the clock's own sleeper list for a ManualClock.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/clock.hpp"
#include "qel-core/async/race.hpp"

namespace qel::core {

// Throw boost::system::system_error(operation_aborted) when the awaiting
// coroutine is cancelled.
asio::awaitable<void> sleep_until(Clock& clock, Clock::SteadyTime deadline);
asio::awaitable<void> sleep_for(Clock& clock, Clock::Duration d);

// The awaitable's value, or nothing if `limit` passed first (it is then
// cancelled and waited for).
template <class T>
asio::awaitable<std::optional<RaceValue<T>>> with_timeout(Clock& clock, Clock::Duration limit, asio::awaitable<T> aw) {
  auto both = race(std::move(aw), sleep_for(clock, limit));
  auto r = co_await std::move(both);
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

}  // namespace qel::core
