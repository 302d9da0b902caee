#pragma once
// The one table of interface texts: every text by its id in English,
// Simplified Chinese and Traditional Chinese. The font atlas is built from
// it, and a layout check walks it.

#include <cstdint>
#include <span>
#include <string_view>

namespace qel::gui::kit {

// Interface language index: 0 English, 1 Simplified Chinese, 2 Traditional Chinese.
enum class Language : std::uint8_t { en = 0, zh_hans = 1, zh_hant = 2 };

enum class TextId : std::uint16_t {
  close,
  maximize,
  minimize,
  show_node_list,
  hide_node_list,
  service_not_running,
  service_other_version,
  service_stopped,
  service_busy,
  service_bad_request,
  service_wrong_user,
  repair,
  sign_in_expired,
  sign_in,
  dismiss,
  close_question,
  disconnect_and_quit,
  cancel,
  log_title,
  copy,
  no_server_yet,
  paste_link_hint,
  signed_out,
  sign_in_to_continue,
  no_node_available,
  no_node_for_account,
  offline,
  sign_in_failed,
  signing_in,
  one_moment,
  too_many_devices,
  remove_a_device,
  // home card and connection details
  home_connect,
  home_disconnect,
  home_reconnect,
  home_buy_or_redeem,
  home_other_vpn,
  home_offline_data,
  home_cannot_reach_service,
  home_retrying_in,
  home_retry,
  home_renew,
  home_no_plan_redeem,
  home_no_plan_buy,
  home_traffic_left,
  home_account_hint,
  home_unit_seconds,
  home_unit_minutes,
  home_unit_hours,
  home_vpn_ip,
  home_vpn_ip_hint,
  home_server_load,
  home_server_load_hint,
  home_protocol,
  home_protocol_hint,
  home_total_traffic,
  home_total_traffic_hint,
  home_traffic_heading,
  // node panel, server panel, account bar and side menu
  connection_link_label,
  link_hint,
  server_label,
  nodes_heading,
  refresh,
  offline_data,
  offline_data_tip,
  search_nodes,
  nodes_none_available,
  fastest,
  fastest_hint,
  recent_heading,
  favourites_heading,
  countries_heading,
  no_node_matches,
  devices_connected,
  remove_favourite,
  add_favourite,
  menu_button_label,
  claim_today,
  minutes_word,
  claim_hint,
  claimed_today,
  claimed_note,
  plans_tip,
  downloading_update,
  update_to,
  update_failed_retry,
  disconnect_first,
  update_tip,
  menu_offline,
  guest,
  menu_account,
  menu_plans,
  menu_settings,
  sign_out,
  quit,
  count_  // not a text
};

struct TextEntry {
  TextId id;
  // The largest box the text has to fit in the window, in points at its size:
  // 0 means one line of any width (it is cut to fit).
  float box_width;
  float size;
  std::string_view en, zh_hans, zh_hant;
};

std::span<TextEntry const> text_table();

// The text in the interface language; English while no Chinese font is loaded.
std::string_view text(TextId id, Language language, bool cjk_loaded = true);

}  // namespace qel::gui::kit
