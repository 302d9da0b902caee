/*
 * Turns a node's raw region and name into the text users see, and finds the nodes that belong to
 * one place. A region text is trimmed and cut into a code and a city key, which are looked up in
 * two constant tables; a value missing there is shown in its own letters with the case changed.
 * The number comes from the end of the node's name or, failing that, from its position among the
 * nodes of the same place. Nothing is kept between calls, and the node pointers handed back point
 * into the caller's list.
 */
#include "qel-gui/account/regions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace qel::gui {

namespace {

// A lookup key with its English, Simplified Chinese and Traditional Chinese names, in the order
// in_language indexes them.
struct Row {
  std::string_view key;
  std::array<std::string_view, 3> names;
};

// Keys must be two lower-case letters, because region_name compares them with a code it has
// already lower-cased and skips the table for other lengths.
constexpr std::array<Row, 24> kRegions{{
    {"sg", {"Singapore", "新加坡", "新加坡"}},
    {"jp", {"Japan", "日本", "日本"}},
    {"hk", {"Hong Kong", "香港", "香港"}},
    {"tw", {"Taiwan", "台湾", "台灣"}},
    {"kr", {"South Korea", "韩国", "韓國"}},
    {"us", {"United States", "美国", "美國"}},
    {"ca", {"Canada", "加拿大", "加拿大"}},
    {"gb", {"United Kingdom", "英国", "英國"}},
    {"de", {"Germany", "德国", "德國"}},
    {"fr", {"France", "法国", "法國"}},
    {"nl", {"Netherlands", "荷兰", "荷蘭"}},
    {"au", {"Australia", "澳大利亚", "澳洲"}},
    {"my", {"Malaysia", "马来西亚", "馬來西亞"}},
    {"th", {"Thailand", "泰国", "泰國"}},
    {"vn", {"Vietnam", "越南", "越南"}},
    {"ph", {"Philippines", "菲律宾", "菲律賓"}},
    {"id", {"Indonesia", "印度尼西亚", "印尼"}},
    {"in", {"India", "印度", "印度"}},
    {"ae", {"United Arab Emirates", "阿联酋", "阿聯"}},
    {"tr", {"Türkiye", "土耳其", "土耳其"}},
    {"ru", {"Russia", "俄罗斯", "俄羅斯"}},
    {"br", {"Brazil", "巴西", "巴西"}},
    {"mo", {"Macao", "澳门", "澳門"}},
    {"cn", {"China", "中国", "中國"}},
}};

// Keys hold only lower-case letters, since city_key stops at the first other character:
// "us-new-york" gives "new", not "newyork". Two spellings may share a name, as "la" and
// "losangeles" do, but group_nodes compares keys, so such nodes are numbered as separate places.
constexpr std::array<Row, 36> kCities{{
    {"tokyo", {"Tokyo", "东京", "東京"}},
    {"osaka", {"Osaka", "大阪", "大阪"}},
    {"seoul", {"Seoul", "首尔", "首爾"}},
    {"taipei", {"Taipei", "台北", "台北"}},
    {"hongkong", {"Hong Kong", "香港", "香港"}},
    {"kl", {"Kuala Lumpur", "吉隆坡", "吉隆坡"}},
    {"kualalumpur", {"Kuala Lumpur", "吉隆坡", "吉隆坡"}},
    {"bangkok", {"Bangkok", "曼谷", "曼谷"}},
    {"jakarta", {"Jakarta", "雅加达", "雅加達"}},
    {"manila", {"Manila", "马尼拉", "馬尼拉"}},
    {"hanoi", {"Hanoi", "河内", "河內"}},
    {"saigon", {"Ho Chi Minh City", "胡志明市", "胡志明市"}},
    {"hcm", {"Ho Chi Minh City", "胡志明市", "胡志明市"}},
    {"mumbai", {"Mumbai", "孟买", "孟買"}},
    {"sydney", {"Sydney", "悉尼", "雪梨"}},
    {"la", {"Los Angeles", "洛杉矶", "洛杉磯"}},
    {"losangeles", {"Los Angeles", "洛杉矶", "洛杉磯"}},
    {"sf", {"San Francisco", "旧金山", "舊金山"}},
    {"sanjose", {"San Jose", "圣何塞", "聖荷西"}},
    {"seattle", {"Seattle", "西雅图", "西雅圖"}},
    {"dallas", {"Dallas", "达拉斯", "達拉斯"}},
    {"chicago", {"Chicago", "芝加哥", "芝加哥"}},
    {"newyork", {"New York", "纽约", "紐約"}},
    {"ny", {"New York", "纽约", "紐約"}},
    {"ashburn", {"Ashburn", "阿什本", "阿什本"}},
    {"toronto", {"Toronto", "多伦多", "多倫多"}},
    {"vancouver", {"Vancouver", "温哥华", "溫哥華"}},
    {"london", {"London", "伦敦", "倫敦"}},
    {"frankfurt", {"Frankfurt", "法兰克福", "法蘭克福"}},
    {"paris", {"Paris", "巴黎", "巴黎"}},
    {"amsterdam", {"Amsterdam", "阿姆斯特丹", "阿姆斯特丹"}},
    {"moscow", {"Moscow", "莫斯科", "莫斯科"}},
    {"istanbul", {"Istanbul", "伊斯坦布尔", "伊斯坦堡"}},
    {"dubai", {"Dubai", "迪拜", "杜拜"}},
    {"saopaulo", {"São Paulo", "圣保罗", "聖保羅"}},
    {"macau", {"Macau", "澳门", "澳門"}},
}};

// A language other than 0 or 1 takes the third column, so an unexpected number cannot index past
// the array.
std::string_view in_language(const Row& r, int language) { return r.names[language == 0 ? 0 : language == 1 ? 1 : 2]; }

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string trim_unicode(std::string_view text) { return std::string(trim_white_space(text)); }

// Case is changed by ICU and not byte by byte, so letters outside ASCII change too. The root
// locale keeps the result the same on a Turkish system, where "I" would otherwise become a dotless
// i. Bytes that are not UTF-8 come out as U+FFFD.
std::string unicode_case(std::string_view text, bool upper) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The value of the digits that end the name: "tokyo-01" gives 1. No digits, or a value above 32
// bits, gives none, and node_number_text then counts positions instead.
std::optional<std::uint32_t> trailing_number(std::string_view name) {
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  if (start == name.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = start; i < name.size(); ++i) {
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
    // Tested after each digit, so the 64-bit sum stays far below its own limit however many digits
    // follow.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. Text made only of white
// space ends with begin at length, so the second loop does not run and the view is empty.
std::string_view trim_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    // A copy is advanced, so begin moves only once the character is known to be white space.
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    // Reading backwards stops at begin, so the two ends cannot cross.
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string unicode_lower(std::string_view text) { return unicode_case(text, false); }

// The two-letter form needs the text to end, or a non-letter to follow, after the second letter:
// "JP-Tokyo" and "jp1" give "jp", while "tokyo" is kept whole.
std::string node_region_code(std::string_view region) {
  const std::string t = trim_unicode(region);
  if (t.size() >= 2 && letter(t[0]) && letter(t[1]) && (t.size() == 2 || !letter(t[2])))
    return {lower_ascii(t[0]), lower_ascii(t[1])};
  return unicode_case(t, false);
}

// A code without a row is shown in upper case, so "xx" reads "XX".
std::string region_name(int language, std::string_view region) {
  const std::string code = node_region_code(region);
  if (code.size() == 2)
    for (const auto& r : kRegions)
      if (r.key == code) return std::string(in_language(r, language));
  return unicode_case(code, true);
}

std::string city_key(std::string_view region) {
  const std::string t = trim_unicode(region);
  // Four bytes are the least that can hold a code, a separator and one letter. An empty key means
  // the region names no city.
  if (t.size() < 4 || letter(t[2])) return {};
  std::string key;
  for (std::size_t i = 3; i < t.size() && letter(t[i]); ++i) key.push_back(lower_ascii(t[i]));
  return key;
}

// The pointers stay valid only while the list is neither changed nor destroyed.
std::vector<const records::Node*> group_nodes(const std::vector<records::Node>& list, const records::Node& reference) {
  const std::string code = node_region_code(reference.region);
  const std::string city = city_key(reference.region);
  std::vector<const records::Node*> out;
  for (const auto& n : list)
    if (node_region_code(n.region) == code && city_key(n.region) == city) out.push_back(&n);
  return out;
}

// A number in the name wins: "tokyo-01" gives "#01" and "tokyo-100" gives "#100". Otherwise it is
// the node's one-based position by name within its place; a node that is not in the list gets 1.
std::string node_number_text(const records::Node& node, const std::vector<records::Node>& list) {
  std::uint64_t number = 1;
  if (auto n = trailing_number(node.name)) {
    number = *n;
  } else {
    auto group = group_nodes(list, node);
    // Equal names keep their list order, so the same list gives the same numbers at each call.
    std::stable_sort(group.begin(), group.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    for (std::size_t i = 0; i < group.size(); ++i)
      if (group[i]->id == node.id) {
        number = i + 1;
        break;
      }
  }
  return fmt::format("#{:02}", number);
}

std::string city_name(int language, const records::Node& node, const std::vector<records::Node>& list) {
  const std::string key = city_key(node.region);
  // Without a city the number stands alone, and the full name becomes, for instance, "Japan-#01".
  if (key.empty()) return node_number_text(node, list);
  std::string city;
  for (const auto& c : kCities)
    if (c.key == key) city = in_language(c, language);
  if (city.empty()) {
    city = key;
    // The subtraction relies on city_key returning only lower-case ASCII letters and on the key
    // not being empty here: "lima" becomes "Lima".
    city[0] = static_cast<char>(city[0] - 'a' + 'A');
  }
  return city + "-" + node_number_text(node, list);
}

std::string node_display_name(int language, const records::Node& node, const std::vector<records::Node>& list) {
  return region_name(language, node.region) + "-" + city_name(language, node, list);
}

// The code must be in the form node_region_code returns; "JP" would match no node. Nodes that are
// not allowed are left out before the choice is made.
const records::Node* best_node_in_region(const std::vector<records::Node>& list, const Latencies& latencies,
                                         std::string_view code) {
  return cheapest_node(list, latencies,
                       [&](const records::Node& n) { return n.allowed && node_region_code(n.region) == code; });
}

}  // namespace qel::gui
