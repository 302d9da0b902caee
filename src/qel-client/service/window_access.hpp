#pragma once
// Who may drive the service: root, the administrators' group ("sudo", or
// "wheel" where that exists) and users logged on at the machine. Service
// accounts and remote logins are refused: whoever drives the service can
// route the whole host through a node of their choosing.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace qel::client::service {

// The host's answers, behind functions so tests can say who is who.
struct AccessLookup {
  // Member of the administrators' group (primary or supplementary).
  std::function<bool(uid_t)> administrator;
  // Whether the user has a login session that is not remote; empty when
  // logind does not run, so sessions cannot be told.
  std::function<std::optional<bool>(uid_t)> local_session;
};

// The administrators' group from the group database, sessions from logind.
AccessLookup system_access_lookup();

// Empty when a window of this user may be served, else why not. An unknown
// user is refused.
std::optional<std::string> access_refusal(std::optional<uid_t> uid, const AccessLookup& lookup);

}  // namespace qel::client::service
