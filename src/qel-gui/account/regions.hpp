#pragma once
// What users see of a node's raw region and name: "Japan-Tokyo-#01" from
// region "jp-tokyo" and name "tokyo-01", in the three interface languages;
// the nodes of one place, and the best node of a region.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-records/node.hpp"
#include "qel-gui/account/node_choice.hpp"

namespace qel::gui {

// The text without the Unicode white space at its ends (ICU's White_Space
// property); bytes that are not UTF-8 stay as they are. The trimming of
// region texts, and of what users type into the dialogs.
std::string_view trim_white_space(std::string_view text);
// Two letters lower-cased, or the whole trimmed text lower-cased (Unicode).
std::string node_region_code(std::string_view region);
std::string region_name(int language, std::string_view region);
// The letters after the two-letter code and its separator, lower-cased.
std::string city_key(std::string_view region);
// "#" and at least two digits.
std::string node_number_text(const records::Node& node, const std::vector<records::Node>& list);
std::string city_name(int language, const records::Node& node, const std::vector<records::Node>& list);
std::string node_display_name(int language, const records::Node& node, const std::vector<records::Node>& list);
// The nodes sharing the reference's region code and city key, in list order.
std::vector<const records::Node*> group_nodes(const std::vector<records::Node>& list, const records::Node& reference);
// Unicode lower case (root locale), as searches compare.
std::string unicode_lower(std::string_view text);
const records::Node* best_node_in_region(const std::vector<records::Node>& list, const Latencies& latencies,
                                         std::string_view code);

}  // namespace qel::gui
