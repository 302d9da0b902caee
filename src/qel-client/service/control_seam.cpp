/*
 * Builds the seam that reads connection links and opens account clients through the real control
 * plane. Failures of either come back as error values, and the opened client forwards its calls to
 * one shared control-plane object.
 */
#include "qel-control/control_plane.hpp"
#include "qel-client/service/account_seam.hpp"

namespace qel::client::service {

namespace {

// The control-plane client of one account folder, as the host reaches it.
class RealAccount final : public AccountClient {
 public:
  explicit RealAccount(std::shared_ptr<control::ControlPlane> cp) : cp_(std::move(cp)) {}
  void adopt_session(std::string_view token) override { cp_->adopt_session(token); }
  std::optional<std::string> session_token() const override { return cp_->session(); }
  void forget_session() override { cp_->store_session(std::nullopt); }
  // Shares ownership: a run given this pointer keeps the control plane alive even after its entry
  // and this wrapper are gone.
  std::shared_ptr<control::ControlPlane> control_plane() const override { return cp_; }

 private:
  std::shared_ptr<control::ControlPlane> cp_;
};

}  // namespace

TargetSeam default_target_seam() {
  TargetSeam seam;
  seam.parse_link = [](std::string_view text) -> Result<records::Link> {
    auto link = records::Link::parse(text);
    // The parser has an error type of its own; link_error makes it the one that Result carries.
    if (!link) return std::unexpected(records::link_error(link.error()));
    return std::move(*link);
  };
  seam.open_account = [](const std::string& addresses, std::shared_ptr<const core::Identity> identity,
                         const std::filesystem::path& folder) -> Result<std::shared_ptr<AccountClient>> {
    auto cp = control::ControlPlane::open(addresses, *identity, folder);
    if (!cp) return std::unexpected(std::move(cp.error()));
    return std::make_shared<RealAccount>(std::move(*cp));
  };
  return seam;
}

}  // namespace qel::client::service
