#pragma once
// Dotted version texts: the only version order the desktop program knows.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::gui {

// The numbers of "1.2.3" (white space around allowed, "+" before a number
// allowed); none for anything else, never a part of it.
std::optional<std::vector<std::uint32_t>> version_parts(std::string_view text);
// True exactly when both are versions and a is strictly newer than b.
bool compare_versions(std::string_view a, std::string_view b);

}  // namespace qel::gui
