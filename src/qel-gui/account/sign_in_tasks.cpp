/*
 * Runs the requests behind signing in, registering a device, loading the account and signing out.
 * Each task waits for its steps in turn and ends by handing one event to finish_task, on failure
 * as well as success. Both ways of signing in first obtain a device proof and then share
 * post_sign_in, which stores the session in the control plane before the event goes out. Whoever
 * takes in the event can therefore start an account load at once.
 */
#include "qel-platform/coro_warnings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "qel-control/device_proof.hpp"
#include "qel-control/request.hpp"
#include "qel-gui/account/tasks.hpp"

namespace qel::gui {

namespace asio = boost::asio;
using control::HttpMethod;

// The slash is encoded as well, so the text stays one path segment: "a/b c" becomes "a%2Fb%20c".
// Text beyond ASCII is encoded byte by byte.
std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would index kHex out of range
    // after the shift.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// Nothing receives the task's end, and an exception leaving it would be discarded, so the event is
// the only sign that it finished.
void spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), asio::detached);
}

namespace {

// A SignedIn reply's token becomes the session; the user record is dropped.
asio::awaitable<Outcome> post_sign_in(control::ControlPlane& control, std::string path, nlohmann::json body) {
  auto asking = control::control_request<records::SignedIn>(control, HttpMethod::Post, std::move(path), body.dump());
  auto signed_in = co_await std::move(asking);
  // A failed sign-in leaves the stored session as it was.
  if (!signed_in) co_return fail(std::move(signed_in.error()));
  control.store_session(std::move(signed_in->token));
  co_return Outcome{};
}

}  // namespace

asio::awaitable<void> guest_sign_in_task(AccountTaskContext ctx) {
  auto proving = control::prove_device(*ctx.control);
  auto proof = co_await std::move(proving);
  if (!proof) {
    // Without a proof no sign-in is sent, but the event still goes out so that the model stops
    // waiting.
    finish_task(ctx, event::GuestSignedIn{fail(std::move(proof.error()))});
    co_return;
  }
  // The channel joins the proof's own fields, since for a guest the proof is the whole body.
  if (const auto& channel = ctx.control->channel()) (*proof)["channel"] = *channel;
  auto posting = post_sign_in(*ctx.control, "/auth/guest", std::move(*proof));
  auto outcome = co_await std::move(posting);
  finish_task(ctx, event::GuestSignedIn{std::move(outcome)});
}

asio::awaitable<void> send_code_task(AccountTaskContext ctx, std::string email) {
  auto asking = control::control_request_any(*ctx.control, HttpMethod::Post, "/auth/code",
                                             nlohmann::json{{"email", std::move(email)}}.dump());
  auto outcome = co_await std::move(asking);
  finish_task(ctx, event::CodeSent{std::move(outcome)});
}

// The proof is nested under "device" here. The body carries either a password or a code, and a new
// password only together with a code.
asio::awaitable<void> sign_in_task(AccountTaskContext ctx, std::string email, SignInSecret secret) {
  nlohmann::json body{{"email", std::move(email)}};
  auto proving = control::prove_device(*ctx.control);
  auto proof = co_await std::move(proving);
  if (!proof) {
    finish_task(ctx, event::EmailSignedIn{fail(std::move(proof.error()))});
    co_return;
  }
  body["device"] = std::move(*proof);
  if (auto* p = std::get_if<PasswordSecret>(&secret)) {
    body["password"] = std::move(p->password);
  } else {
    auto& c = std::get<CodeSecret>(secret);
    body["code"] = std::move(c.code);
    if (c.new_password) body["new_password"] = std::move(*c.new_password);
  }
  auto posting = post_sign_in(*ctx.control, "/auth/login", std::move(body));
  auto outcome = co_await std::move(posting);
  finish_task(ctx, event::EmailSignedIn{std::move(outcome)});
}

asio::awaitable<void> bind_device_task(AccountTaskContext ctx) {
  auto proving = control::prove_device(*ctx.control);
  auto proof = co_await std::move(proving);
  if (!proof) {
    finish_task(ctx, event::DeviceBound{fail(std::move(proof.error()))});
    co_return;
  }
  // The proof itself is the body, as in the guest sign-in, and the session is not touched.
  auto asking = control::control_request_any(*ctx.control, HttpMethod::Post, "/devices", proof->dump());
  auto outcome = co_await std::move(asking);
  finish_task(ctx, event::DeviceBound{std::move(outcome)});
}

// The account and its nodes are delivered together or not at all; if the account cannot be had,
// the nodes are not asked for.
asio::awaitable<void> load_account_task(AccountTaskContext ctx) {
  auto asking_me = ctx.control->get_me();
  auto me = co_await std::move(asking_me);
  if (!me) {
    finish_task(ctx, event::AccountLoaded{fail(std::move(me.error()))});
    co_return;
  }
  auto asking_nodes = control::control_request<records::Nodes>(*ctx.control, HttpMethod::Get, "/nodes");
  auto nodes = co_await std::move(asking_nodes);
  if (!nodes) {
    finish_task(ctx, event::AccountLoaded{fail(std::move(nodes.error()))});
    co_return;
  }
  // The event carries a shared pointer to constant data, so passing it along does not copy the
  // node list.
  auto loaded = std::make_shared<const LoadedAccount>(LoadedAccount{std::move(*me), std::move(nodes->nodes)});
  finish_task(ctx, event::AccountLoaded{std::move(loaded)});
}

// The request goes out while the session is still stored. Its result is ignored, so signing out
// also works on this side when the service does not answer.
asio::awaitable<void> sign_out(control::ControlPlane& control) {
  auto asking = control::control_request_any(control, HttpMethod::Post, "/auth/logout");
  (void)co_await std::move(asking);
  control.store_session(std::nullopt);
}

asio::awaitable<void> sign_out_task(AccountTaskContext ctx) {
  auto leaving = sign_out(*ctx.control);
  co_await std::move(leaving);
  // Sent after the session is gone, because the handler calls start_account, which would load the
  // old account again if it still found one.
  finish_task(ctx, event::SignedOut{});
}

}  // namespace qel::gui
