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
    // plans page, purchase, order, reminder and update windows, plan usage
    {plans_current_plan, 0, 14, "Current plan", "当前套餐", "目前方案"},
    {plans_no_plan_yet, 0, 16, "No plan yet", "暂无套餐", "尚無方案"},
    {plans_pick_or_redeem, 0, 12, "Pick a plan below, or redeem a code you were given", "从下面选择套餐,或输入拿到的兑换码",
     "從下面選擇方案,或輸入拿到的兌換碼"},
    {plans_svip, 0, 13, "SVIP", "SVIP", "SVIP"},
    {plans_buy_renew, 0, 14, "Buy / renew", "购买 / 续费", "購買 / 續費"},
    {plans_redeem_code, 0, 14, "Redeem a code", "兑换码", "兌換碼"},
    {plans_paid_refresh, 0, 14, "Paid: refresh", "已完成支付,刷新", "已完成付款,重新整理"},
    {plans_paid_refresh_hint, 0, 14, "Fetches the plan again once the payment has gone through", "支付完成后点此重新获取套餐",
     "付款完成後點此重新取得方案"},
    {plans_heading, 0, 14, "Plans", "套餐", "方案"},
    {plans_loading, 0, 12, "Loading…", "正在加载…", "正在載入…"},
    {plans_retry, 0, 14, "Retry", "重试", "重試"},
    {plans_nothing_on_offer, 0, 12, "Nothing on offer right now", "暂时没有可选套餐", "暫時沒有可選方案"},
    {plans_price_on_page, 0, 15, "Price on the purchase page", "价格见购买页", "價格見購買頁"},
    {plans_days, 0, 13, "days", "天", "天"},
    {plans_down, 0, 13, "Down", "下行", "下行"},
    {plans_devices_word, 0, 13, "devices", "台设备", "台裝置"},
    {plans_online_word, 0, 13, "online", "台同时在线", "台同時上線"},
    {plans_buy_arrow, 0, 14, "Buy ›", "购买 ›", "購買 ›"},
    {plans_redeem_arrow, 0, 14, "Redeem ›", "兑换 ›", "兌換 ›"},
    {purchase_title, 360, 18, "Choose how to pay", "选择支付方式", "選擇付款方式"},
    {purchase_placing, 360, 14, "Placing the order…", "正在创建订单…", "正在建立訂單…"},
    {purchase_later, 360, 14, "Later", "稍后", "稍後"},
    {payment_waiting_title, 380, 18, "Waiting for payment", "等待支付", "等待付款"},
    {payment_closed_title, 380, 18, "Order closed", "订单已关闭", "訂單已關閉"},
    {payment_paid_title, 380, 18, "Payment received", "支付成功", "付款成功"},
    {payment_waiting_hint, 0, 14,
     "Finish the payment in the browser page that opened; the plan is added as soon as it clears.",
     "请在打开的浏览器页面完成支付,支付成功后套餐自动到账。", "請在開啟的瀏覽器頁面完成付款,付款成功後方案自動到帳。"},
    {payment_closed_hint, 380, 14, "This order was not paid in time.", "该订单未在有效期内支付。", "該訂單未在有效期內付款。"},
    {payment_paid_hint, 380, 14, "Your plan is active. Thank you!", "套餐已到账,感谢您的支持!", "方案已到帳,感謝您的支持!"},
    {payment_order_word, 0, 12, "Order", "订单号", "訂單號"},
    {payment_ok, 380, 14, "OK", "好的", "好的"},
    {payment_open_page, 380, 14, "Open payment page", "打开支付页面", "開啟付款頁面"},
    {payment_pay_later, 380, 14, "Pay later", "稍后再付", "稍後再付"},
    {order_failed_title, 360, 18, "Could not place the order", "下单失败", "下單失敗"},
    {order_failed_ok, 360, 14, "OK", "知道了", "知道了"},
    {reminder_title, 360, 18, "Renewal reminder", "续费提醒", "續約提醒"},
    {reminder_renew_now, 360, 14, "Renew now", "去续费", "去續約"},
    {update_required_title, 380, 18, "Update required", "需要更新", "需要更新"},
    {update_required_text, 0, 14, "This version is no longer supported. Download the latest version from the website.",
     "当前版本已停用,请到官网下载最新版本。", "目前版本已停用,請到官網下載最新版本。"},
    {update_check, 380, 14, "Check for updates", "检查更新", "檢查更新"},
    {update_support, 380, 14, "Support", "联系客服", "聯絡客服"},
    {update_quit, 380, 14, "Quit", "退出", "結束"},
    {update_new_version, 300, 18, "New version", "发现新版本", "發現新版本"},
    {update_is_required, 0, 14, "This version is required: update to keep using the service.",
     "此版本为必须更新:请更新后继续使用。", "此版本為必須更新:請更新後繼續使用。"},
    {update_is_optional, 380, 14, "You can update now or later.", "可以现在更新,也可以稍后再说。", "可以現在更新,也可以稍後再說。"},
    {update_downloading, 380, 14, "Downloading…", "正在下载…", "正在下載…"},
    {update_now, 380, 14, "Update now", "立即更新", "立即更新"},
    {update_disconnect_first, 380, 14, "Disconnect first", "请先断开连接", "請先中斷連線"},
    {usage_expires, 0, 13, "Expires", "到期", "到期"},
    {usage_traffic, 0, 13, "Traffic", "流量", "流量"},
    {usage_traffic_left, 0, 13, "Traffic left", "剩余流量", "剩餘流量"},
    {usage_throttled, 340, 14, "Traffic used up: running at reduced speed", "流量已用完,当前为限速状态", "流量已用完,目前為限速狀態"},
    {usage_devices, 0, 12, "Devices", "设备", "裝置"},
    {usage_online, 0, 12, "Online", "在线", "在線"},
}};

}  // namespace

std::span<TextEntry const> text_table() { return table; }

std::string_view text(TextId id, Language language, bool cjk_loaded) {
  auto const& e = table[std::size_t(id)];
  if (!cjk_loaded) return e.en;
  switch (language) {
    case Language::zh_hans: return e.zh_hans;
    case Language::zh_hant: return e.zh_hant;
    case Language::en: break;
  }
  return e.en;
}

}  // namespace qel::gui::kit
