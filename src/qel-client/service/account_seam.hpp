#pragma once
// What the service host needs of the control-plane client and of link
// parsing, behind a small interface: the connect handler opens an account
// client per account run, the session request and the periodic task reach
// its token, and the run's end forgets it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel-records/link.hpp"
#include "qel-core/error.hpp"
#include "qel-core/identity.hpp"

namespace qel::control {
class ControlPlane;
}

namespace qel::client::service {

class AccountClient {
 public:
  virtual ~AccountClient() = default;
  // Trimmed; an empty token or the one in force changes nothing, any
  // other replaces it and is saved in the account folder.
  virtual void adopt_session(std::string_view token) = 0;
  virtual std::optional<std::string> session_token() const = 0;
  // Stores no token: the folder's "session.txt" goes, the token in memory too.
  virtual void forget_session() = 0;
  // What the run itself uses; null in tests.
  virtual std::shared_ptr<control::ControlPlane> control_plane() const = 0;
};

struct TargetSeam {
  // A connection link's text, already trimmed.
  std::function<Result<records::Link>(std::string_view)> parse_link;
  // The addresses joined with ",", the device identity, the account folder.
  std::function<Result<std::shared_ptr<AccountClient>>(const std::string& addresses,
                                                       std::shared_ptr<const core::Identity> identity,
                                                       const std::filesystem::path& folder)>
      open_account;
};

// The seam over the real control-plane client and link parser.
TargetSeam default_target_seam();

}  // namespace qel::client::service
