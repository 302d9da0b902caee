#pragma once
// How the App's runtime starts a thread: std::thread by default; tests hand
// in one that fails as a system without threads to give does.

#include "qel-core/async/thread_start.hpp"

namespace qel::gui::app {

using ThreadSpawner = core::ThreadSpawner;

}  // namespace qel::gui::app
