#include "qel-client/service/account_seam.hpp"

namespace qel::client::service {

// Until the control-plane client and the link parser are part of the
// build, account and link targets are refused with a plain reason.
TargetSeam default_target_seam() {
  TargetSeam seam;
  seam.parse_link = [](std::string_view) -> Result<Link> { return fail("links cannot be read by this build"); };
  seam.open_account = [](const std::string&, std::shared_ptr<const core::Identity>,
                         const std::filesystem::path&) -> Result<std::shared_ptr<AccountClient>> {
    return fail("the control plane cannot be reached by this build");
  };
  return seam;
}

}  // namespace qel::client::service
