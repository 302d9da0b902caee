/*
 * Holds the interface texts as one compile-time table and looks them up by position. A TextId is
 * turned straight into an array index, so a lookup costs no search, but a row in the wrong place
 * would give another id's words. text() then picks one of the row's three languages, with English
 * as the answer whenever no other applies. text_table() exposes the same rows, with their box
 * widths and sizes, to code that has to walk them all. The table is constant and nothing here
 * writes to it, so both functions can be called at any time and from any thread.
 */
#include "qel-gui/kit/texts.hpp"

#include <array>

namespace qel::gui::kit {
namespace {

using enum TextId;

// Keep in the order of TextId.
constexpr std::array<TextEntry, std::size_t(TextId::count_)> table{{
    {close, 0, 14, "Close", "关闭", "關閉"},
    {maximize, 0, 14, "Maximize", "最大化", "最大化"},
    {minimize, 0, 14, "Minimize", "最小化", "最小化"},
    {show_node_list, 0, 14, "Show the node list", "显示节点列表", "顯示節點列表"},
    {hide_node_list, 0, 14, "Hide the node list", "隐藏节点列表", "隱藏節點列表"},
    {service_not_running, 0, 13,
     "The background service of Lumivex is not installed or not running; connecting needs it.",
     "Lumivex 后台服务未安装或未运行;连接需要它。", "Lumivex 背景服務未安裝或未執行;連線需要它。"},
    {service_other_version, 0, 13, "The background service of Lumivex is out of date and has to be installed again.",
     "Lumivex 后台服务版本过旧,需要重新安装。", "Lumivex 背景服務版本過舊,需要重新安裝。"},
    {service_stopped, 0, 13, "The background service stopped unexpectedly; it restarts by itself. Connect again.",
     "后台服务意外停止,会自动重启。请重新连接。", "背景服務意外停止,會自動重新啟動。請重新連線。"},
    {service_busy, 0, 13, "The previous connection is still ending. Try again in a moment.",
     "上一个连接仍在结束中,请稍后再试。", "上一個連線仍在結束中,請稍後再試。"},
    {service_bad_request, 0, 13, "The connection failed. Try again, or choose another node; details are in the log.",
     "连接失败。请重试或选择其他节点;详情见日志。", "連線失敗。請重試或選擇其他節點;詳情見記錄。"},
    {service_wrong_user, 0, 13, "The background service only works for the user logged in at this computer's screen.",
     "后台服务只为在这台电脑屏幕前登录的用户工作。", "背景服務只為在這台電腦螢幕前登入的使用者運作。"},
    {repair, 0, 13, "Repair", "修复", "修復"},
    {sign_in_expired, 0, 13, "Your sign-in has expired. Sign in again to keep using your plan.",
     "登录已过期。请重新登录以继续使用套餐。", "登入已過期。請重新登入以繼續使用方案。"},
    {sign_in, 0, 13, "Sign in", "登录", "登入"},
    {dismiss, 0, 14, "Dismiss", "不再显示", "不再顯示"},
    {close_question, 420, 14, "Closing the window disconnects the tunnel. Quit?", "关闭窗口会断开连接,确定退出吗?",
     "關閉視窗會中斷連線,確定要結束嗎?"},
    {disconnect_and_quit, 200, 14, "Disconnect and quit", "断开并退出", "中斷並結束"},
    {cancel, 200, 14, "Cancel", "取消", "取消"},
    {log_title, 0, 14, "Log", "日志", "記錄"},
    {copy, 120, 14, "Copy", "复制", "複製"},
    {no_server_yet, 500, 26, "No server yet", "还没有服务器", "還沒有伺服器"},
    {paste_link_hint, 500, 14, "Paste the link from the server on the left", "在左侧粘贴服务器的链接",
     "在左側貼上伺服器的連結"},
    {signed_out, 500, 26, "Signed out", "已退出登录", "已登出"},
    {sign_in_to_continue, 500, 14, "Sign in at the top right to continue", "请在右上角登录以继续",
     "請在右上角登入以繼續"},
    {no_node_available, 500, 26, "No node available", "没有可用节点", "沒有可用節點"},
    {no_node_for_account, 500, 14, "No node is up for this account right now", "此账户目前没有在线的节点",
     "此帳戶目前沒有上線的節點"},
    {offline, 500, 26, "Offline", "离线", "離線"},
    {sign_in_failed, 500, 26, "Sign-in failed", "登录失败", "登入失敗"},
    {signing_in, 500, 26, "Signing in…", "正在登录…", "正在登入…"},
    {one_moment, 500, 14, "One moment", "请稍候", "請稍候"},
    {too_many_devices, 500, 26, "Too many devices", "设备过多", "裝置過多"},
    {remove_a_device, 500, 14, "Open the account at the top right and remove a device", "在右上角打开账户并移除一台设备",
     "在右上角開啟帳戶並移除一台裝置"},
    // home card and connection details
    {home_connect, 200, 17, "Connect", "连接", "連線"},
    {home_disconnect, 200, 17, "Disconnect", "断开连接", "中斷連線"},
    {home_reconnect, 0, 14, "Reconnect", "重新连接", "重新連線"},
    {home_buy_or_redeem, 0, 14, "Buy / redeem", "去购买 / 兑换", "去購買 / 兌換"},
    {home_other_vpn, 0, 13,
     "Another VPN is running on this computer ({}) and may keep Lumivex from connecting. Disconnect it and try again.",
     "检测到电脑上有其他 VPN 正在运行({}),可能导致无法连接。请先断开它再重试。",
     "偵測到電腦上有其他 VPN 正在執行({}),可能導致無法連線。請先中斷它再重試。"},
    {home_offline_data, 0, 12.5f, "Offline data", "离线数据", "離線資料"},
    {home_cannot_reach_service, 0, 12.5f, "Cannot reach the service", "无法连接服务", "無法連線到服務"},
    {home_retrying_in, 0, 12.5f, "retrying in {} s", "{} 秒后自动重试", "{} 秒後自動重試"},
    {home_retry, 60, 12.5f, "Retry", "重试", "重試"},
    {home_renew, 80, 13, "Renew", "续费", "續約"},
    {home_no_plan_redeem, 0, 13, "No plan yet: redeem a code", "暂无套餐,点此兑换", "尚無方案,點此兌換"},
    {home_no_plan_buy, 0, 13, "No plan yet: buy one or redeem a code", "暂无套餐,点此购买或兑换", "尚無方案,點此購買或兌換"},
    {home_traffic_left, 0, 13, "traffic left:", "剩余流量", "剩餘流量"},
    {home_account_hint, 0, 14, "Account, plan and devices", "账号、套餐与设备", "帳號、方案與裝置"},
    {home_unit_seconds, 0, 11.5f, "s", "秒", "秒"},
    {home_unit_minutes, 0, 11.5f, "min", "分钟", "分鐘"},
    {home_unit_hours, 0, 11.5f, "h", "小时", "小時"},
    {home_vpn_ip, 170, 10.5f, "VPN IP", "VPN IP", "VPN IP"},
    {home_vpn_ip_hint, 0, 14, "The address the internet sees you at while connected: the node's public address.",
     "连接后你在互联网上显示的地址,即所用节点的公网地址。", "連線後你在網際網路上顯示的位址,即所用節點的公網位址。"},
    {home_server_load, 170, 10.5f, "Server load", "服务器负载", "伺服器負載"},
    {home_server_load_hint, 0, 14,
     "How busy the node is right now (CPU, memory and users, whichever is highest). Lower is faster; the automatic "
     "choice prefers idle nodes.",
     "节点当前的繁忙程度(CPU、内存、在线人数取最高者)。越低越快;自动选择会优先选空闲的节点。",
     "節點目前的繁忙程度(CPU、記憶體、上線人數取最高者)。越低越快;自動選擇會優先選空閒的節點。"},
    {home_protocol, 170, 10.5f, "Protocol", "协议", "通訊協定"},
    {home_protocol_hint, 0, 14,
     "The transport the tunnel runs over: QUIC (UDP) is faster, TLS (TCP) gets through where UDP is throttled. "
     "\"Smart\" switches by itself.",
     "隧道所用的传输方式:QUIC(UDP)更快,TLS(TCP)在 UDP 被限速的网络里更稳;\"智能\"模式会自动切换。",
     "通道所用的傳輸方式:QUIC(UDP)較快,TLS(TCP)在 UDP 被限速的網路裡較穩;「智慧」模式會自動切換。"},
    {home_total_traffic, 170, 10.5f, "Total traffic", "总流量", "總流量"},
    {home_total_traffic_hint, 0, 14, "Everything sent and received through the tunnel since this connection began.",
     "本次连接以来经隧道收发的流量总和。", "本次連線以來經通道收發的流量總和。"},
    {home_traffic_heading, 0, 12, "Traffic", "当前流量", "目前流量"},
    // node panel, server panel, account bar and side menu
    {connection_link_label, 182, 12, "Connection link (from the server)", "连接链接(由服务器提供)",
     "連線連結(由伺服器提供)"},
    {link_hint, 0, 14, "qel://…", "qel://…", "qel://…"},
    {server_label, 182, 12, "Server", "服务器", "伺服器"},
    {nodes_heading, 60, 12, "Nodes", "节点", "節點"},
    {refresh, 80, 13, "Refresh", "刷新", "重新整理"},
    {offline_data, 80, 11, "offline data", "离线数据", "離線資料"},
    {offline_data_tip, 0, 14,
     "The service cannot be reached: this is the list from the last time it could. Connecting still asks the "
     "service first.",
     "暂时无法连接服务,显示的是上次获取的节点列表;连接时仍需服务确认。",
     "暫時無法連線到服務,顯示的是上次取得的節點列表;連線時仍需服務確認。"},
    {search_nodes, 150, 14, "Search nodes", "搜索节点", "搜尋節點"},
    {nodes_none_available, 170, 12, "No node available", "暂无可用节点", "暫無可用節點"},
    {fastest, 0, 14, "Fastest", "自动选择", "自動選擇"},
    {fastest_hint, 0, 11, "Uses the nearest node, and of nodes equally near the least busy",
     "使用延迟最低的节点,延迟相近时选在线设备少的", "使用延遲最低的節點,延遲相近時選上線裝置少的"},
    {recent_heading, 170, 12, "Recent", "最近使用", "最近使用"},
    {favourites_heading, 170, 12, "Favourites", "收藏", "收藏"},
    {countries_heading, 170, 12, "Countries and regions", "国家和地区", "國家和地區"},
    {no_node_matches, 170, 12, "No node matches", "没有匹配的节点", "沒有符合的節點"},
    {devices_connected, 0, 11, "Devices connected", "在线设备", "上線裝置"},
    {remove_favourite, 0, 14, "Remove from favourites", "取消收藏", "取消收藏"},
    {add_favourite, 0, 14, "Add to favourites", "收藏", "收藏"},
    {menu_button_label, 0, 14, "Account, plans and settings", "账号、套餐与设置", "帳號、方案與設定"},
    {claim_today, 0, 14, "Claim today's free", "领取今日免费", "領取今日免費"},
    {minutes_word, 0, 14, "minutes", "分钟", "分鐘"},
    {claim_hint, 0, 14, "Once a day, for guests: free time added to this device", "游客每天可领一次,时长加到本机",
     "訪客每天可領一次,時長加到本機"},
    {claimed_today, 0, 14, "Today's free time claimed", "今日免费时长已领取", "今日免費時長已領取"},
    {claimed_note, 0, 13, "Claimed today's free", "已领取今日免费", "已領取今日免費"},
    {plans_tip, 0, 14, "Plans: buy, renew or redeem a code", "套餐:购买、续费或兑换", "方案:購買、續費或兌換"},
    {downloading_update, 0, 13, "Downloading the update…", "正在下载更新…", "正在下載更新…"},
    {update_to, 0, 13, "Update to", "更新到", "更新到"},
    {update_failed_retry, 0, 13, "Update failed: retry", "更新失败,重试", "更新失敗,重試"},
    {disconnect_first, 0, 14, "Disconnect first", "请先断开连接", "請先中斷連線"},
    {update_tip, 0, 14, "Downloads the new version and installs it", "下载并安装新版本", "下載並安裝新版本"},
    {menu_offline, 180, 14.5f, "Offline", "未连接服务", "未連線到服務"},
    {guest, 180, 14.5f, "Guest", "游客", "訪客"},
    {menu_account, 184, 14, "Account", "账号", "帳號"},
    {menu_plans, 184, 14, "Plans", "套餐", "方案"},
    {menu_settings, 184, 14, "Settings", "设置", "設定"},
    {sign_out, 184, 14, "Sign out", "退出登录", "登出"},
    {quit, 184, 14, "Quit", "退出程序", "結束程式"},
}};

}  // namespace

// Gives a view of the table itself, not a copy. The array has static storage, so the span and the
// string views inside it stay valid for the whole run and may be kept. Its length equals
// TextId::count_, because the array is sized by that enumerator: a row too many fails to compile,
// while a row too few compiles and leaves a value-initialised entry at the end, with id close,
// zero sizes and empty texts. A walker can compare each entry's id with its position to detect
// both a missing and a misplaced row.
std::span<TextEntry const> text_table() { return table; }

// Chooses in two steps: the id selects the row, then the font state and the language select the
// column. For cancel, zh_hans with a Chinese font loaded gives "取消", while zh_hant without one
// gives "Cancel". The result points at a string literal, so it needs no copy and outlives the
// call. Texts come back exactly as stored: home_retrying_in and home_other_vpn still contain their
// {} placeholder, and the caller has to fill it in. The placeholder stands at a different place in
// each language, so the sentence must be formatted as a whole and not glued together from pieces.
std::string_view text(TextId id, Language language, bool cjk_loaded) {
  // The id is used as an index without a range check, so it has to be below count_, which is
  // itself one past the last row. For example, cancel is the eighteenth enumerator, has the value
  // 17 and reads table[17]. Inserting an enumerator in the middle shifts every later value by one,
  // so its row must go in at the same position in the table. The reference avoids copying the
  // row's three string views.
  auto const& e = table[std::size_t(id)];
  // Tested before the language, so a missing font overrides the user's choice. Without the Chinese
  // glyphs ImGui would draw its fallback character in place of each one, and the English text is
  // at least readable.
  if (!cjk_loaded) return e.en;
  // Every enumerator has a case and there is no default, which lets compilers that check enum
  // switches point here when a language is added.
  switch (language) {
    case Language::zh_hans: return e.zh_hans;
    case Language::zh_hant: return e.zh_hant;
    // Leaves the switch for the shared return below, so English and a value outside the
    // enumerators, such as a bad number cast to Language, end in the same place.
    case Language::en: break;
  }
  return e.en;
}

}  // namespace qel::gui::kit
