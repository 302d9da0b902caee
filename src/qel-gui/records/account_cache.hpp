#pragma once
// The account and node records as the account cache keeps them: read from a
// value already parsed, a repeated key keeping its later value, and faults
// without a position (the cache is dropped whole on any of them).

#include "qel-records/json/value.hpp"
#include "qel-records/account.hpp"
#include "qel-records/node.hpp"

namespace qel::gui {

Result<records::Me> read_cached_me(const records::json::Value& value);
Result<records::Node> read_cached_node(const records::json::Value& value);

}  // namespace qel::gui
