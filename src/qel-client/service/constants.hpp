#pragma once
// Fixed values of the service host.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include "qel-observe/targets.hpp"

namespace qel::client::service {

inline constexpr std::string_view kTarget = "qel_client::service";
using observe::kSystemTarget;
inline constexpr std::string_view kInstallTarget = "qel_client::service::install";

inline constexpr std::uint32_t kProtocol = 1;
inline constexpr std::string_view kVersion = "0.1.84";
inline constexpr std::string_view kWho = "pipe client";

inline constexpr std::size_t kMaxWindows = 16;
// One user's windows may not take every place.
inline constexpr std::size_t kMaxWindowsPerUser = 8;
inline constexpr std::size_t kEventsCapacity = 256;
inline constexpr std::size_t kWindowQueue = 512;
inline constexpr std::size_t kMaxNetworks = 1024;

inline constexpr std::chrono::seconds kGreetingDeadline{5};
inline constexpr std::chrono::seconds kWriterGrace{10};
inline constexpr std::chrono::seconds kStopWait{15};
inline constexpr std::chrono::milliseconds kStopPoll{100};
inline constexpr std::chrono::seconds kTick{1};
// After the service task has ended: for the loops, the threads and the
// process's own clean-up.
inline constexpr std::chrono::seconds kWindDown{3};

}  // namespace qel::client::service
