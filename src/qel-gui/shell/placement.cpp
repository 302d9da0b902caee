/*
 * A window's position, size and maximized state travel as one line of five fields: formatted each
 * frame, held as pending, written after a pause, and parsed again from the file. Reading is all or
 * nothing, so one bad or out-of-range number discards the whole line. While maximized, the last
 * pending position and size are kept and only the final field changes.
 */
#include "qel-gui/shell/placement.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "qel-core/fs.hpp"
#include "qel-core/utf8.hpp"

namespace qel::gui::shell {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<float> parse_number(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed here; without the next check
  // "+-5" would pass as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;  // one sign only
  }
  if (s.empty()) return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole word must be used up: "12px" stops at "p" and is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool within(float v, float lo, float hi) { return v >= lo && v < hi; }  // NaN fails both

std::string whole(float v) { return fmt::format("{}", static_cast<double>(std::nearbyint(v))); }

}  // namespace

std::optional<WindowPlacement> parse_window_placement(std::string_view text) {
  std::vector<float> nums;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) break;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    auto n = parse_number(text.substr(i, j - i));
    if (!n) return std::nullopt;
    nums.push_back(*n);
    i = j;
  }
  if (nums.size() != 5) return std::nullopt;
  if (!within(nums[0], -8000, 8000) || !within(nums[1], -8000, 8000) || !within(nums[2], 780, 6000) ||
      !within(nums[3], 600, 4000)) {
    return std::nullopt;
  }
  // Only exactly 1 means maximized; 0, 2 or 0.5 all read as not maximized.
  return WindowPlacement{nums[0], nums[1], nums[2], nums[3], nums[4] == 1.0f};
}

std::optional<WindowPlacement> read_window_placement(const fs::path& state_folder) {
  std::ifstream in(state_folder / kPlacementFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad() || !qel::utf8_valid(ss.str())) return std::nullopt;
  return parse_window_placement(ss.str());
}

std::string placement_line(float x, float y, float width, float height) {
  return fmt::format("{} {} {} {} 0", whole(x), whole(y), whole(width), whole(height));
}

std::string maximized_line(const std::optional<std::string>& pending) {
  if (!pending) return "maximized";
  // "10 20 800 600 0" becomes "10 20 800 600 1". The bare word "maximized" has no space and stays
  // as it is.
  auto cut = pending->rfind(' ');
  if (cut == std::string::npos) return "maximized";
  return pending->substr(0, cut) + " 1";
}

PlacementSaver::PlacementSaver(fs::path state_folder, core::Clock& clock)
    : folder_(std::move(state_folder)), clock_(&clock), saved_at_(clock.now()) {}

void PlacementSaver::frame(std::string line) {
  pending_ = std::move(line);
  // The time of construction counts as the first save, so a new saver waits the full interval too.
  if ((!saved_ || *saved_ != *pending_) && clock_->now() - saved_at_ >= kPlacementSaveEvery) save();
}

void PlacementSaver::save() {
  if (!pending_) return;
  // Four spaces mean five fields, which keeps the bare word "maximized" out of the file.
  bool five = std::count(pending_->begin(), pending_->end(), ' ') == 4;
  if (five && (!saved_ || *saved_ != *pending_)) {
    (void)core::write_file_atomically(folder_ / kPlacementFileName, *pending_, 0644);
    saved_ = pending_;
  }
  // Restarted even when nothing was written, so frame() tries again after an interval and not on
  // each frame.
  saved_at_ = clock_->now();
}

}  // namespace qel::gui::shell
