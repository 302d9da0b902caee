#pragma once
// Account and plan texts in the three interface languages (0 English,
// 1 Simplified Chinese, anything else Traditional Chinese).

#include <cstdint>
#include <string>

#include "qel-records/wire_error.hpp"

namespace qel::gui {

// The user's sentence for a failed control-plane call.
std::string error_code_text(int language, const records::ControlError& e);
// "45 minutes left", "1 hour left", "5 days left", or "expired".
std::string time_left_text(int language, std::int64_t end, std::int64_t now);
// "unlimited" for 0, "512 kbps", "2 Mbps".
std::string speed_text(int language, std::int32_t kbps);

}  // namespace qel::gui
