/*
 * Chooses the words for a connection's state, its failure or a held network, in one of three
 * languages. Each table row holds the English, Simplified and Traditional forms, and pick takes
 * the column TextLanguage gives. phase_text builds the status line from a ConnectionView, and
 * connection_error_message maps an Error to one sentence. hold_cause_text turns a wire error back
 * into an Error and uses that same mapping.
 */
#include "qel-gui/connection/texts.hpp"

#include <array>
#include <string_view>

#include "qel-control/request.hpp"
#include "qel-gui/account/texts.hpp"
#include "qel-gui/link/errors.hpp"

namespace qel::gui {

namespace {

using Texts = std::array<std::string_view, 3>;

constexpr Texts kNotConnected{"Not connected", "未连接", "未連線"};
constexpr Texts kDisconnecting{"Disconnecting…", "正在断开…", "正在中斷連線…"};
// Both a line of its own and a prefix: phase_text puts a colon and the reason behind it, as it
// does with kReconnecting.
constexpr Texts kHeld{"Network cut off (kill switch)", "已切断网络(终止开关)", "已切斷網路(終止開關)"};
constexpr Texts kFetching{"Fetching configuration…", "正在获取配置…", "正在取得設定…"};
constexpr Texts kConnecting{"Connecting…", "正在连接…", "正在連線…"};
constexpr Texts kUnusable{"Connected, but nothing gets through", "已连接,但网络不通", "已連線,但網路不通"};
constexpr Texts kProtected{"Protected", "已受到保护", "已受到保護"};
constexpr Texts kReconnecting{"Reconnecting", "正在重连", "正在重新連線"};

// By DisconnectReason code; the last row is other or none.
constexpr std::array<Texts, 10> kReasons{{
    {"the node stopped answering", "节点无应答", "節點無回應"},
    {"heavy packet loss, switching to TCP", "丢包严重,正在改用 TCP", "丟包嚴重,正在改用 TCP"},
    {"nothing got through, switching to TCP", "网络不通,正在改用 TCP", "網路不通,正在改用 TCP"},
    {"the network changed", "网络已切换", "網路已切換"},
    {"the node closed the connection", "节点关闭了连接", "節點關閉了連線"},
    {"connection lost", "连接中断", "連線中斷"},
    {"cannot reach the node", "无法连接节点", "無法連線節點"},
    {"another device is using this identity", "另一台设备正在使用此身份", "另一台裝置正在使用此身分"},
    {"kill switch", "终止开关", "終止開關"},
    {"connection interrupted", "连接中断", "連線中斷"},
}};

constexpr Texts kReplaced{"Disconnected: another device of this account connected, or this device was removed.",
                          "已断开:此账号的另一台设备已连接,或本设备已被移除。",
                          "已中斷連線:此帳號的另一台裝置已連線,或本裝置已被移除。"};
constexpr Texts kPlanEnded{"Disconnected: the plan has ended or its traffic is used up.",
                           "已断开:套餐已到期或流量已用完。", "已中斷連線:方案已到期或流量已用完。"};
// Indexed by the value of SetupStep, so the rows must keep that enum's order, and a new step needs
// its row at the same place.
constexpr std::array<Texts, 3> kSteps{{
    {"The node's address could not be looked up. Check the network, or choose another node.",
     "无法解析节点地址,请检查网络或换一个节点。", "無法解析節點位址,請檢查網路或換一個節點。"},
    {"The virtual network adapter could not be created. Reinstall Lumivex.", "无法创建虚拟网卡,请重新安装Lumivex。",
     "無法建立虛擬網卡,請重新安裝Lumivex。"},
    {"The route to the node could not be set. Check the network and try again.",
     "无法设置到节点的路由,请检查网络后重试。", "無法設定到節點的路由,請檢查網路後再試。"},
}};
// Declared ahead of kService, which uses it as one of its rows.
constexpr Texts kGeneric{"The connection failed. Try again, or choose another node; details are in the log.",
                         "连接失败,请重试或换一个节点;详细原因见日志。",
                         "連線失敗,請重試或換一個節點;詳細原因見記錄。"};
// By ServiceCode; invalid reads as the generic failure.
constexpr std::array<Texts, 6> kService{{
    {"The background service of Lumivex is not installed or not running; connecting needs it.",
     "Lumivex的后台服务未安装或未运行,连接需要它。", "Lumivex的背景服務未安裝或未執行,連線需要它。"},
    {"The background service of Lumivex is out of date and has to be installed again.",
     "Lumivex的后台服务版本过旧,需要重新安装。", "Lumivex的背景服務版本過舊,需要重新安裝。"},
    {"The background service stopped unexpectedly; it restarts by itself. Connect again.",
     "后台服务意外停止,会自动重启,请重新连接。", "背景服務意外停止,會自動重新啟動,請重新連線。"},
    {"The previous connection is still ending. Try again in a moment.", "上一个连接仍在断开,请稍后再试。",
     "上一個連線仍在中斷,請稍後再試。"},
    kGeneric,
    {"The background service only works for the user logged in at this computer's screen.",
     "后台服务只为当前在本机屏幕前登录的用户工作。", "背景服務只為目前在本機螢幕前登入的使用者工作。"},
}};
constexpr Texts kRejected{"The node keeps turning this device away. Choose another node, or try again later.",
                          "节点拒绝了本设备,请换一个节点或稍后再试。", "節點拒絕了本裝置,請換一個節點或稍後再試。"};
// The English starts in lower case, so that it can follow a prefix and a colon, like the reasons
// above.
constexpr Texts kRestored{"the connection was interrupted", "连接已中断", "連線已中斷"};
constexpr Texts kHeldWithoutRun{"no connection is running. Reconnect, or press Disconnect to let the network go.",
                                "没有正在运行的连接。可重新连接,或点“断开连接”放开网络。",
                                "沒有正在執行的連線。可重新連線,或點「中斷連線」放開網路。"};

// column() gives 0 to 2 whatever the index is, so the lookup stays inside the row.
std::string pick(const Texts& t, TextLanguage lang) { return std::string(t[lang.column()]); }

}  // namespace

// The order of the tests is the precedence: no connection, then a requested stop, then a hold,
// then the card's phase. Once a stop is requested the line says so even while a hold notice is
// set.
std::string phase_text(const ConnectionView& v, TextLanguage lang) {
  namespace ph = records::phase;
  // Without a connection the card is not read; a stray hold alone tells a cut-off network from a
  // plain missing connection.
  if (!v.has_connection) return v.stray_hold ? pick(kHeld, lang) + ": " + v.stray_hold->in(lang) : pick(kNotConnected, lang);
  if (v.stop_requested) return pick(kDisconnecting, lang);
  if (v.hold_notice) return pick(kHeld, lang) + ": " + v.hold_notice->in(lang);
  const auto& phase = v.card.phase;
  // Idle can read as fetching because the case of no connection has already returned.
  if (std::holds_alternative<ph::Idle>(phase) || std::holds_alternative<ph::Enrolling>(phase))
    return pick(kFetching, lang);
  if (std::holds_alternative<ph::Connecting>(phase)) return pick(kConnecting, lang);
  // Connected alone does not earn the word for protected; the unusable flag changes it.
  if (std::holds_alternative<ph::Connected>(phase)) return pick(v.unusable ? kUnusable : kProtected, lang);
  // Any phase not handled above reads as reconnecting. Reason code 3 gives "Reconnecting: the
  // network changed"; a missing reason and a code past the table both land on the last row, index
  // 9.
  auto code = v.card.reason ? static_cast<std::size_t>(*v.card.reason) : kReasons.size() - 1;
  if (code >= kReasons.size()) code = kReasons.size() - 1;
  return pick(kReconnecting, lang) + ": " + pick(kReasons[code], lang);
}

std::string generic_failure_text(TextLanguage lang) { return pick(kGeneric, lang); }

std::string held_without_run_text(TextLanguage lang) { return pick(kHeldWithoutRun, lang); }

// The builder runs once per language with cjk_fonts set, so the Chinese forms are stored even when
// no such font is loaded; in() makes the choice at display time.
Worded held_without_run_words() { return Worded::of(held_without_run_text); }

// The first match wins, so the order settles an error that fits more than one test; the generic
// sentence is left for an error that fits none.
std::string connection_error_message(const Error& error, TextLanguage lang) {
  // Passing column() rather than the raw index makes the fallback to English hold for these texts
  // too.
  if (const auto* c = error.root_as<records::ControlError>())
    return error_code_text(static_cast<int>(lang.column()), *c);
  if (const auto* s = error.root_as<records::SessionEnd>())
    return pick(*s == records::SessionEnd::Replaced ? kReplaced : kPlanEnded, lang);
  if (const auto* step = error.find<records::SetupStep>()) return pick(kSteps[static_cast<std::size_t>(*step)], lang);
  // The code is used directly as the row of kService, so the table must follow the order of
  // ServiceCode.
  if (const auto* se = error.root_as<ServiceError>()) return pick(kService[static_cast<std::size_t>(se->code)], lang);
  if (error.root_as<records::Rejected>()) return pick(kRejected, lang);
  return generic_failure_text(lang);
}

Worded connection_error_words(const Error& error) {
  // Capturing by reference is fine here: Worded::of calls the lambda three times before it returns
  // and keeps only the strings.
  return Worded::of([&](TextLanguage lang) { return connection_error_message(error, lang); });
}

std::string hold_cause_text(const std::optional<records::HoldCause>& cause, TextLanguage lang) {
  // No cause at all and a failure without an error both end in the generic sentence.
  if (!cause) return generic_failure_text(lang);
  if (std::holds_alternative<records::HoldCause::Restored>(cause->body)) return pick(kRestored, lang);
  // Restored has been dealt with above; std::get throws if the body holds anything but Failed.
  const auto& failed = std::get<records::HoldCause::Failed>(cause->body);
  if (!failed.error) return generic_failure_text(lang);
  // Rebuilding the Error lets a failure reported over the wire read the same as one met here.
  return connection_error_message(error_from_wire(*failed.error), lang);
}

Worded hold_cause_words(const std::optional<records::HoldCause>& cause) {
  return Worded::of([&](TextLanguage lang) { return hold_cause_text(cause, lang); });
}

}  // namespace qel::gui
