#pragma once
// How the App's runtime starts a thread: std::thread by default; tests hand
// in one that fails as a system without threads to give does.

#include <functional>
#include <thread>

namespace qel::gui::app {

// Starts one thread running body; throws std::system_error as std::thread
// does when the system refuses.
using ThreadSpawner = std::function<std::thread(std::function<void()> body)>;

}  // namespace qel::gui::app
