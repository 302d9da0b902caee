#pragma once
#include <string_view>

namespace qel::client {
// Target of the session's, the main loop's and the bonding's log events.
inline constexpr std::string_view kManagerTarget = "qel_client::manager";
}  // namespace qel::client
