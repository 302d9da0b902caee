/*
 * Keeps an account and its nodes as one JSON file in the state folder. Reading is all or nothing:
 * the text is parsed, then "me" and each entry of "nodes" must convert, or the caller gets
 * nullopt. Writing renders each record through its own writer, reparses it to sort the keys, and
 * hands the finished text to the core file writer.
 */
#include "qel-gui/account/cache.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "qel-records/json/value.hpp"
#include "qel-core/fs.hpp"
#include "qel-gui/records/account_cache.hpp"

namespace qel::gui {

namespace {

// The last member of that key (a repeated key keeps its later value).
const records::json::Value* member(const records::json::Value& object, std::string_view key) {
  // The result points into object, which must outlive it; null means the key is absent.
  const records::json::Value* found = nullptr;
  for (const auto& m : object.members)
    if (m.key == key) found = &m.value;
  return found;
}

// The record's own writer puts every member in declared order; the JSON
// object of the library sorts keys in byte order at every depth.
template <class T>
nlohmann::json sorted(const T& record) {
  return nlohmann::json::parse(records::json::write_text(record));
}

}  // namespace

std::optional<CachedAccount> read_account_cache(const std::filesystem::path& state_folder) {
  std::ifstream in(state_folder / kAccountCacheFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto value = records::json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* me_value = member(*value, "me");
  if (!me_value) return std::nullopt;
  auto me = read_cached_me(*me_value);
  if (!me) return std::nullopt;
  const auto* nodes_value = member(*value, "nodes");
  if (!nodes_value || !nodes_value->is_array()) return std::nullopt;
  CachedAccount out{std::move(*me), {}};
  out.nodes.reserve(nodes_value->items.size());
  for (const auto& item : nodes_value->items) {
    auto node = read_cached_node(item);
    // One unreadable node rejects the whole cache, whereas an empty array is a valid account
    // without nodes.
    if (!node) return std::nullopt;
    out.nodes.push_back(std::move(*node));
  }
  return out;
}

std::string render_account_cache(const records::Me& me, const std::vector<records::Node>& nodes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& n : nodes) list.push_back(sorted(n));
  nlohmann::json top{{"me", sorted(me)}, {"nodes", std::move(list)}};
  // Indent -1 gives compact output, and the replace handler substitutes U+FFFD for invalid UTF-8
  // where the default would throw.
  return top.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> write_account_cache(const std::filesystem::path& state_folder, const records::Me& me,
                                 const std::vector<records::Node>& nodes) {
  return core::write_file_atomically(state_folder / kAccountCacheFile, render_account_cache(me, nodes),
                                     core::kSecretFileMode);
}

void remove_account_cache(const std::filesystem::path& state_folder) {
  std::error_code ec;
  // The error_code overload reports failures in ec instead of throwing; a file that is already
  // gone is not an error.
  std::filesystem::remove(state_folder / kAccountCacheFile, ec);
}

}  // namespace qel::gui
