#pragma once
// The account model's fields the shell reads, until the account model
// itself lands: it holds them and nothing fills them but the App's owner.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qel::gui::app {

struct AccountNode {
  std::string id;
  std::string name;
  std::string region;
  bool allowed = true;
};

struct AccountMe {
  std::optional<std::string> device_id;  // absent: the account's device limit is reached
  std::optional<std::string> email;
};

struct AccountError {
  std::string code;  // "network" and others
  std::string message;
};

struct SiteInfo {
  std::string announcement;
};

struct PayOrderStub {
  std::string order_no;
  std::string status;
};

struct AccountModelStub {
  std::optional<AccountMe> me;
  std::vector<AccountNode> nodes;
  bool stale = true;
  std::vector<std::string> recent;
  std::optional<std::string> chosen_node;
  std::set<std::string> favorites;
  bool signing_in = false;
  std::optional<AccountError> last_error;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::optional<std::chrono::steady_clock::time_point> last_load_started;
  std::optional<SiteInfo> site;
  bool device_has_account = false;
  bool token_refused = false;
  bool refused_with_account = false;
  bool dialog_working = false;
  std::optional<std::string> dialog_error;
  std::optional<std::string> order_error;
  std::optional<std::string> purchase_state;  // the plan id
  bool placing_order = false;
  std::optional<PayOrderStub> pay_order;
  bool renewal_reminder_due = false;
  bool update_required = false;
  bool node_change_request = false;
  bool connect_request = false;
  bool open_plans_request = false;
  std::chrono::seconds retry_delay{5};
};

// The node the account uses: the chosen one when listed and allowed, else
// the first allowed node (the automatic choice of the account model).
AccountNode const* current_node(AccountModelStub const& account);

// Two upper-case letters from a region text ("jp-tokyo" gives JP, "Japan"
// none), as the map and the flags read it.
std::optional<std::string> node_country(std::string_view region);

}  // namespace qel::gui::app
