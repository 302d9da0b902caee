#pragma once
// What is left of the current plan: expiry with the time left, traffic used
// against the total with a bar (or the traffic left), the reduced-speed
// notice and a wrapping row of chips with speeds and device limits. The plans
// page and the account dialog's plan card draw it.

#include <cstdint>
#include <optional>
#include <string>

#include "qel-records/account.hpp"
#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/kit/texts.hpp"

namespace qel::gui::screens {

// "1023 B", "1.0 KB", "1.5 GB", "5120.0 GB"; negative amounts read 0 B.
std::string byte_amount_text(std::int64_t bytes);
// The UTC calendar date of a Unix time, "2026-12-16".
std::string utc_date_text(std::int64_t unix_seconds);

// The traffic arithmetic of the block.
struct TrafficUse {
  std::int64_t left = 0;   // never below 0
  std::int64_t total = 0;  // at least left
  std::int64_t used = 0;
  float used_share = 0;    // 0..1
  bool low = false;        // under a tenth left
};
// None unless both counts are there and the total is above 0.
std::optional<TrafficUse> traffic_use(records::Entitlement const& e);
// Less than 3 days (259,200 s) to go.
bool expiring_soon(std::int64_t expires_at, std::int64_t now);
// Whole seconds since 1970 on the wall clock, 0 before it.
std::int64_t wall_seconds();

// Draws the block at the cursor across `width` (none: the available width,
// which inside a card with its own inset is too wide); now is the wall clock
// in seconds (none: read it here).
void plan_usage(kit::FontSet& fonts, kit::Language language, records::Entitlement const& entitlement,
                std::size_t devices, std::size_t online, std::optional<std::int64_t> now = std::nullopt,
                std::optional<float> width = std::nullopt);

}  // namespace qel::gui::screens
