#pragma once
// "account-cache.json" in the desktop state folder: the last loaded account
// and node list, shown at once when the window opens. Compact JSON, keys in
// byte order at every depth, every member written (absent ones as null),
// owner-only. Any fault on reading drops the whole cache, silently.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel-records/account.hpp"
#include "qel-records/node.hpp"
#include "qel-core/error.hpp"

namespace qel::gui {

inline constexpr std::string_view kAccountCacheFile = "account-cache.json";

struct CachedAccount {
  records::Me me;
  std::vector<records::Node> nodes;
};

std::optional<CachedAccount> read_account_cache(const std::filesystem::path& state_folder);
// The file's bytes for a loaded account.
std::string render_account_cache(const records::Me& me, const std::vector<records::Node>& nodes);
Result<void> write_account_cache(const std::filesystem::path& state_folder, const records::Me& me,
                                 const std::vector<records::Node>& nodes);
// A failure is dropped.
void remove_account_cache(const std::filesystem::path& state_folder);

}  // namespace qel::gui
