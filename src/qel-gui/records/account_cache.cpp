#include "qel-gui/records/account_cache.hpp"

namespace qel::gui {

Result<client::Me> read_cached_me(const client::json::Value& value) {
  return client::json::read_stored<client::Me>(value);
}

Result<client::Node> read_cached_node(const client::json::Value& value) {
  return client::json::read_stored<client::Node>(value);
}

}  // namespace qel::gui
