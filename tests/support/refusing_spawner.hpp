#pragma once
// A thread spawner that refuses one start as a system at its task limit
// does (std::system_error, EAGAIN) and counts the threads it started that
// have not ended yet.

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "qel-core/async/thread_start.hpp"

namespace qel::test {

struct RefusingSpawner {
  // The start (0 first) that is refused; later ones are refused too.
  explicit RefusingSpawner(int refused_from) : refused_from(refused_from) {}

  int refused_from;
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  core::ThreadSpawner spawner() const {
    return [refused = refused_from, live = live, calls = calls](std::move_only_function<void()> body) {
      if (calls->fetch_add(1) >= refused)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      live->fetch_add(1);
      return std::thread([live, body = std::move(body)]() mutable {
        body();
        live->fetch_sub(1);
      });
    };
  }
};

}  // namespace qel::test
