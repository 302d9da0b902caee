/*
 * Passes an already parsed value to the shared record reader; a fault comes back as the result's
 * error.
 */
#include "qel-gui/records/account_cache.hpp"

namespace qel::gui {

Result<records::Me> read_cached_me(const records::json::Value& value) {
  return records::json::read_stored<records::Me>(value);
}

Result<records::Node> read_cached_node(const records::json::Value& value) {
  return records::json::read_stored<records::Node>(value);
}

}  // namespace qel::gui
