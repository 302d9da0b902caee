#pragma once
// What a control-plane task hands the account model: one AccountEvent per
// task, sent on an unbounded channel the model drains once per frame, then a
// repaint so the next frame comes without user input.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel-records/account.hpp"
#include "qel-records/node.hpp"
#include "qel-core/error.hpp"
#include "qel-gui/records/store.hpp"

namespace qel::control {
class ControlPlane;
}

namespace qel::gui {

// A failed call's Error has a records::ControlError as its typed root.
using Outcome = Result<void>;

// One latency measurement (absent: no answer, or not probed).
struct NodeLatency {
  std::string node_id;
  std::optional<std::uint32_t> latency_ms;
  friend bool operator==(const NodeLatency&, const NodeLatency&) = default;
};

struct LoadedAccount {
  records::Me me;
  std::vector<records::Node> nodes;
};

enum class ProfileField : std::uint8_t { Nickname, Email, Password };
std::string_view profile_field_name(ProfileField f);

namespace event {
struct GuestSignedIn { Outcome result; };                                       // 0
struct AccountLoaded { Result<std::shared_ptr<const LoadedAccount>> result; };  // 1
struct CodeSent { Outcome result; };                                            // 2
struct EmailSignedIn { Outcome result; };                                       // 3
struct Redeemed { Outcome result; };                                            // 4
struct ProfileChanged { ProfileField field; Outcome result; };                  // 5
struct PlansLoaded { Result<std::vector<Offer>> result; };                      // 6
struct DeviceRemoved { Outcome result; };                                       // 7
struct DeviceBound { Outcome result; };                                         // 8
struct SignedOut {};                                                            // 9
struct SiteLoaded { std::optional<Site> site; };                                // 10
struct DailyClaimed {
  Result<records::Entitlement> result;
};                                                                              // 11
// Empty when the call failed; answered tells the two empties apart.
struct PayMethodsLoaded {
  std::vector<PayMethod> methods;
  bool answered = true;
};                                                                              // 12
struct OrderCreated { Result<PayOrder> result; };                               // 13
struct OrderState { Result<PayOrder> result; };                                 // 14
struct LatenciesMeasured { std::vector<NodeLatency> latencies; };               // 15
struct ReleaseChecked { std::optional<Release> release; bool failed = false; };  // 16: failed, no answer
struct AccountDeleted { Outcome result; };                                      // 17
struct UpdateDownloaded { std::expected<std::string, std::string> result; };     // 18: the installer's path, or a text
}  // namespace event

using AccountEvent =
    std::variant<event::GuestSignedIn, event::AccountLoaded, event::CodeSent, event::EmailSignedIn, event::Redeemed,
                 event::ProfileChanged, event::PlansLoaded, event::DeviceRemoved, event::DeviceBound,
                 event::SignedOut, event::SiteLoaded, event::DailyClaimed, event::PayMethodsLoaded,
                 event::OrderCreated, event::OrderState, event::LatenciesMeasured, event::ReleaseChecked,
                 event::AccountDeleted, event::UpdateDownloaded>;

namespace detail {
struct EventQueue {
  std::mutex mu;
  std::deque<AccountEvent> items;
  bool open = true;
};
}  // namespace detail

// The sending side: copied into every task; a send after the receiving side
// is gone fails and the event is dropped.
class AccountSender {
 public:
  AccountSender() = default;
  bool send(AccountEvent e) const;

 private:
  friend class AccountEvents;
  explicit AccountSender(std::weak_ptr<detail::EventQueue> q) : q_(std::move(q)) {}
  std::weak_ptr<detail::EventQueue> q_;
};

// The receiving side, held by the account model on the UI thread; draining
// never waits.
class AccountEvents {
 public:
  AccountEvents();
  ~AccountEvents();
  AccountEvents(const AccountEvents&) = delete;
  AccountEvents& operator=(const AccountEvents&) = delete;

  AccountSender sender() const { return AccountSender(q_); }
  std::vector<AccountEvent> drain();

 private:
  std::shared_ptr<detail::EventQueue> q_;
};

// What every task owns: the shared control plane, its own sender and the
// window's repaint request (thread-safe, never waits; may be empty).
struct AccountTaskContext {
  std::shared_ptr<control::ControlPlane> control;
  AccountSender events;
  std::function<void()> repaint;
};

// The common ending of every task: one event (a failed send is ignored),
// then the repaint, whether or not the send went through.
void finish_task(const AccountTaskContext& ctx, AccountEvent e);

}  // namespace qel::gui
