/*
 * Sends the account-changing requests to the control plane and reports each result as one event.
 * Each task builds a JSON body or a path, awaits the request and hands the outcome to finish_task,
 * which also asks for the repaint. The three profile edits share change_profile and differ only in
 * field, method, path and body.
 */
#include "qel-platform/coro_warnings.hpp"

#include <nlohmann/json.hpp>

#include "qel-control/request.hpp"
#include "qel-gui/account/tasks.hpp"

namespace qel::gui {

namespace asio = boost::asio;
using control::HttpMethod;

asio::awaitable<void> delete_account_task(AccountTaskContext ctx, std::optional<std::string> password,
                                          std::optional<std::string> code) {
  // Starts as an explicit object, so a call with neither secret sends {} where a default json
  // value would send null.
  nlohmann::json body = nlohmann::json::object();
  if (password) body["password"] = std::move(*password);
  if (code) body["code"] = std::move(*code);
  auto asking = control::control_request_any(*ctx.control, HttpMethod::Delete, "/me", body.dump());
  auto outcome = co_await std::move(asking);
  // Runs only on success and before the event goes out, so a failed deletion keeps the session and
  // the handler of AccountDeleted finds it already dropped.
  if (outcome) ctx.control->store_session(std::nullopt);
  finish_task(ctx, event::AccountDeleted{std::move(outcome)});
}

asio::awaitable<void> redeem_task(AccountTaskContext ctx, std::string code) {
  auto asking = control::control_request<records::Redeemed>(*ctx.control, HttpMethod::Post, "/redeem",
                                                            nlohmann::json{{"code", std::move(code)}}.dump());
  auto redeemed = co_await std::move(asking);
  // Only success or the error is passed on; the parsed reply value is discarded.
  finish_task(ctx, event::Redeemed{redeemed ? Outcome{} : fail(std::move(redeemed.error()))});
}

asio::awaitable<void> remove_device_task(AccountTaskContext ctx, std::string device_id) {
  auto asking =
      control::control_request_any(*ctx.control, HttpMethod::Delete, "/devices/" + percent_encode_segment(device_id));
  auto outcome = co_await std::move(asking);
  finish_task(ctx, event::DeviceRemoved{std::move(outcome)});
}

namespace {

asio::awaitable<void> change_profile(AccountTaskContext ctx, ProfileField field, HttpMethod method, std::string path,
                                     nlohmann::json body) {
  auto asking = control::control_request_any(*ctx.control, method, std::move(path), body.dump());
  auto outcome = co_await std::move(asking);
  finish_task(ctx, event::ProfileChanged{field, std::move(outcome)});
}

}  // namespace

asio::awaitable<void> save_nickname_task(AccountTaskContext ctx, std::string nickname) {
  // Not a coroutine itself: it returns the awaitable of change_profile, whose by-value parameters
  // own the moved data, so nothing refers back to this function's arguments after it returns.
  return change_profile(std::move(ctx), ProfileField::Nickname, HttpMethod::Patch, "/me",
                        nlohmann::json{{"nickname", std::move(nickname)}});
}

asio::awaitable<void> bind_email_task(AccountTaskContext ctx, std::string email, std::string code) {
  return change_profile(std::move(ctx), ProfileField::Email, HttpMethod::Post, "/me/email",
                        nlohmann::json{{"code", std::move(code)}, {"email", std::move(email)}});
}

asio::awaitable<void> set_password_task(AccountTaskContext ctx, std::string new_password, std::optional<std::string> current) {
  // The double braces make an object with one key; single braces would make a two-element array.
  nlohmann::json body{{"new", std::move(new_password)}};
  if (current) body["current"] = std::move(*current);
  return change_profile(std::move(ctx), ProfileField::Password, HttpMethod::Post, "/me/password", std::move(body));
}

}  // namespace qel::gui
