#pragma once
// Starting a thread is a request the system may refuse (a process's or a
// cgroup's task limit): the refusal is the start's error, never an
// exception that ends the process. Every thread of the programs starts here.

#include <functional>
#include <thread>

#include "qel-core/error.hpp"

namespace qel::core {

// How a thread is started: std::thread by default; tests hand in one that
// throws std::system_error as std::thread does when the system refuses.
using ThreadSpawner = std::function<std::thread(std::move_only_function<void()> body)>;

// The started thread, or the system's error ("Resource temporarily
// unavailable (os error 11)"); body is dropped unrun then.
Result<std::thread> start_thread(std::move_only_function<void()> body, const ThreadSpawner& spawn = {});

// As start_thread, for a thread that runs on by itself.
Result<void> start_detached(std::move_only_function<void()> body, const ThreadSpawner& spawn = {});

}  // namespace qel::core
