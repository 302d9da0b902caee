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
  // settings
  settings_title,
  page_protocol,
  page_split_tunnel,
  page_kill_switch,
  page_adblock,
  page_port_forward,
  page_language,
  page_appearance,
  page_plans,
  back,
  section_connection,
  section_app,
  transport_auto,
  transport_quic,
  transport_tls,
  split_value_include,
  split_value_exclude,
  split_value_bypass,
  split_value_all,
  switch_on,
  switch_off,
  theme_system,
  theme_light,
  theme_dark,
  check_updates,
  new_version_available,
  update_checking,
  up_to_date,
  usage_statistics,
  usage_statistics_subtitle,
  usage_statistics_hover,
  open_log_folder,
  export_diagnostics,
  background_service,
  about,
  contact_email,
  write_an_email,
  telegram,
  diagnostics_writing,
  diagnostics_idle,
  diagnostics_saved,
  diagnostics_failed,
  service_installing,
  service_running_repair,
  service_row_unavailable,
  service_row_mismatch,
  service_row_lost,
  service_row_busy,
  service_row_invalid,
  service_row_denied,
  reconnect_note,
  transport_auto_note,
  transport_quic_note,
  transport_tls_note,
  split_full,
  split_full_note,
  split_include,
  split_include_note,
  split_exclude,
  split_exclude_note,
  keep_local_out,
  keep_local_out_note,
  local_networks_hint,
  split_networks_hint,
  names_not_supported,
  kill_switch_note,
  kill_switch_card,
  adblock_title,
  adblock_note,
  adblock_card,
  port_forward_note,
  port_forward_card,
  your_port,
  port_once_connected,
  port_assigning,
  language_english,
  language_simplified,
  language_traditional,
  no_chinese_font,
  theme_system_note,
  theme_light_note,
  theme_dark_note,
  not_a_network,
  empty_local_networks,
  empty_split_networks,
  reset_list,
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
