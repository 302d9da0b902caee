#pragma once
// The account model's control-plane tasks. Each runs detached on the
// window's runtime, makes its calls through the shared request procedure,
// and ends with exactly one AccountEvent and a repaint (finish_task).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qel-gui/account/dialog.hpp"
#include "qel-gui/account/event.hpp"

namespace qel::gui {

// Free text placed in one path segment or query value: every byte but
// A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode_segment(std::string_view text);

// Detached: nothing waits for the task or cancels it.
void spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

// GET "/site"; any failure is none.
boost::asio::awaitable<AccountEvent> fetch_site(control::ControlPlane& control);

// Sign-in and account loading.

boost::asio::awaitable<void> guest_sign_in_task(AccountTaskContext ctx);
boost::asio::awaitable<void> send_code_task(AccountTaskContext ctx, std::string email);
boost::asio::awaitable<void> sign_in_task(AccountTaskContext ctx, std::string email, SignInSecret secret);
boost::asio::awaitable<void> bind_device_task(AccountTaskContext ctx);
boost::asio::awaitable<void> load_account_task(AccountTaskContext ctx);
// POST "/auth/logout" (its outcome dropped), then the session forgotten.
boost::asio::awaitable<void> sign_out(control::ControlPlane& control);
boost::asio::awaitable<void> sign_out_task(AccountTaskContext ctx);

// Account management.
boost::asio::awaitable<void> delete_account_task(AccountTaskContext ctx, std::optional<std::string> password,
                                                 std::optional<std::string> code);
boost::asio::awaitable<void> redeem_task(AccountTaskContext ctx, std::string code);
boost::asio::awaitable<void> remove_device_task(AccountTaskContext ctx, std::string device_id);
boost::asio::awaitable<void> save_nickname_task(AccountTaskContext ctx, std::string nickname);
boost::asio::awaitable<void> bind_email_task(AccountTaskContext ctx, std::string email, std::string code);
boost::asio::awaitable<void> set_password_task(AccountTaskContext ctx, std::string new_password,
                                               std::optional<std::string> current);

// Plans, payments, orders, daily free time and site information.
boost::asio::awaitable<void> plans_task(AccountTaskContext ctx);
boost::asio::awaitable<void> site_task(AccountTaskContext ctx);
boost::asio::awaitable<void> claim_daily_task(AccountTaskContext ctx);
boost::asio::awaitable<void> pay_methods_task(AccountTaskContext ctx);
boost::asio::awaitable<void> create_order_task(AccountTaskContext ctx, std::string plan_id, std::string paytype);
// Waits 5 s on the control plane's clock before asking.
boost::asio::awaitable<void> order_state_task(AccountTaskContext ctx, std::string order_no);

}  // namespace qel::gui
