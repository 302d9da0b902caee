/*
 * Takes a device from its stored identity to a running account session. account_command opens the
 * control client, hands it to sign_in_and_choose for a node, then starts the connection with that
 * node and a stop token. The two sign-in helpers share the client's stored session: each proves
 * the device, posts to its own path and stores the token it gets back, which the later requests on
 * the same client rely on. Errors travel up as Result values, and the first one ends the sequence,
 * except for a failed session probe, which may lead to the guest account.
 */
#include "qel-client/cli/account_command.hpp"

#include "qel-platform/coro_warnings.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qel-client/cli/finish_run.hpp"
#include "qel-client/cli/shutdown_watch.hpp"
#include "qel-client/cli/tunnel_runs.hpp"
#include "qel-control/device_proof.hpp"
#include "qel-control/request.hpp"
#include "qel-control/identity_file.hpp"
#include "qel-client/run/connection_run.hpp"
#include "qel-observe/log.hpp"

namespace qel::client::cli {

namespace asio = boost::asio;

namespace {

// True only when the error holds a ControlError of the Refused kind with the code "unauthorized".
// Any other failure gives false, so a fault that says nothing about the session does not make
// sign_in_and_choose switch accounts.
bool refused_unauthorized(const Error& e) {
  const auto* c = e.root_as<records::ControlError>();
  if (!c) return false;
  const auto* r = std::get_if<records::ControlError::Refused>(&c->value);
  return r && r->code == "unauthorized";
}

// The device proof is nested under "device", beside the e-mail and password. The token is stored
// only after the reply has been read as SignedIn, so a refused password returns before
// store_session.
asio::awaitable<Result<void>> password_sign_in(control::ControlPlane& control, const Credentials& credentials) {
  auto proving = control::prove_device(control);
  auto proof = co_await std::move(proving);
  if (!proof) co_return fail(std::move(proof.error()));
  nlohmann::json body{{"device", *proof}, {"email", credentials.email}, {"password", credentials.password}};
  auto asking =
      control::control_request<records::SignedIn>(control, control::HttpMethod::Post, "/auth/login", body.dump());
  auto signed_in = co_await std::move(asking);
  if (!signed_in) co_return fail(std::move(signed_in.error()));
  control.store_session(signed_in->token);
  observe::log_info(kCliTarget, {observe::Field{"account", signed_in->user.email.value_or("")}}, "signed in");
  co_return Result<void>{};
}

// Clears the stored session before asking for a proof, so a failure further down leaves the client
// without the old one. Unlike the password request, the proof itself is the body, with "channel"
// added at its top level when the client has one.
asio::awaitable<Result<void>> guest_sign_in(control::ControlPlane& control) {
  control.store_session(std::nullopt);
  auto proving = control::prove_device(control);
  auto proof = co_await std::move(proving);
  if (!proof) co_return fail(std::move(proof.error()).context(std::string(kGuestSignInText)));
  nlohmann::json body = *proof;
  if (control.channel()) body["channel"] = *control.channel();
  auto asking =
      control::control_request<records::SignedIn>(control, control::HttpMethod::Post, "/auth/guest", body.dump());
  auto signed_in = co_await std::move(asking);
  if (!signed_in) co_return fail(std::move(signed_in.error()).context(std::string(kGuestSignInText)));
  control.store_session(signed_in->token);
  observe::log_info(kCliTarget, "signed in as a guest");
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<records::Node>> sign_in_and_choose(control::ControlPlane& control,
                                                          const AccountRequest& request) {
  // Given credentials win over a stored session: it is neither probed nor reused.
  if (request.credentials) {
    auto signing = password_sign_in(control, *request.credentials);
    if (auto r = co_await std::move(signing); !r) co_return fail(std::move(r.error()));
  } else {
    bool guest = !control.has_session();
    if (!guest) {
      // A probe: only a refused session leads to the guest account.
      auto probing = control.get_me();
      auto probe = co_await std::move(probing);
      // With a stored session, a timeout here leaves guest false and the get_me below decides the
      // outcome; an "unauthorized" refusal sets it true.
      guest = !probe && refused_unauthorized(probe.error());
    }
    if (guest) {
      auto signing = guest_sign_in(control);
      if (auto r = co_await std::move(signing); !r) co_return fail(std::move(r.error()));
    }
  }
  auto reading = control.get_me();
  auto me = co_await std::move(reading);
  if (!me) co_return fail(std::move(me.error()));
  // Checked before the redeem step, so no code is sent for a device the account has no room for.
  if (!me->device_id) co_return fail(std::string(kNoRoomText));
  if (request.redeem) {
    auto redeeming = control::control_request<records::Redeemed>(control, control::HttpMethod::Post, "/redeem",
                                                                 nlohmann::json{{"code", *request.redeem}}.dump());
    auto redeemed = co_await std::move(redeeming);
    if (!redeemed) co_return fail(std::move(redeemed.error()).context("redeeming the code"));
    observe::log_info(kCliTarget,
                      {observe::Field{"plan", redeemed->entitlement ? redeemed->entitlement->plan : std::string()}},
                      "code redeemed");
  }
  auto listing = control::control_request<records::Nodes>(control, control::HttpMethod::Get, "/nodes");
  auto nodes = co_await std::move(listing);
  if (!nodes) co_return fail(std::move(nodes.error()));
  std::optional<records::Node> chosen;
  if (request.node) {
    // The name must match exactly, and the first match wins.
    for (const auto& n : nodes->nodes)
      if (n.name == *request.node) {
        chosen = n;
        break;
      }
    if (!chosen) co_return fail(fmt::format("no node named {} is available", *request.node));
  } else {
    chosen = records::pick_least_loaded(nodes->nodes);
    if (!chosen) co_return fail("no node is available for this account");
  }
  observe::log_info(kCliTarget, {observe::Field{"node", chosen->name}, observe::Field{"region", chosen->region}},
                    "node chosen");
  co_return *chosen;
}

asio::awaitable<Result<void>> account_command(RunHost& host, AccountRequest request,
                                              control::ControlOptions control_options) {
  // Runs before anything that can fail, so leftovers are handled even when sign-in does not
  // succeed. Its result is not looked at.
  auto restoring = restore_leftover_name_servers(host);
  co_await std::move(restoring);
  auto identity = control::load_or_create_identity(request.state_dir);
  if (!identity) co_return fail(std::move(identity.error()));
  // The command line's own errors name the status with its reason phrase.
  control_options.status_text = control::StatusText::NumberAndReason;
  auto control = control::ControlPlane::open(request.control, *identity, request.state_dir, std::move(control_options));
  if (!control) co_return fail(std::move(control.error()));
  auto choosing = sign_in_and_choose(**control, request);
  auto node = co_await std::move(choosing);
  if (!node) co_return fail(std::move(node.error()));

  auto ex = co_await asio::this_coro::executor;
  // The watch starts once a node is chosen; the same token then goes to the run and to finish_run.
  auto token = spawn_shutdown_watch(ex);
  if (!token) co_return fail(std::move(token.error()));
  RunRequest run;
  // Only the options are moved out of the request, so kill_switch can still be read here and again
  // for finish_run.
  run.options = std::move(request.options);
  run.kill_switch = request.kill_switch;
  run.target = RunTarget{RunTarget::Account{*control, std::move(*node), std::make_shared<const core::Identity>(*identity)}};
  run.stop = *token;
  auto running = run_connection(host, EnrollFn{}, std::move(run));
  auto ended = co_await std::move(running);
  // The outcome is passed on unchecked, so finish_run also receives failed runs.
  auto finishing = finish_run(std::move(ended), *token, request.kill_switch, kill_switch_end(host));
  co_return co_await std::move(finishing);
}

}  // namespace qel::client::cli
