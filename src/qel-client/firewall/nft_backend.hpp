#pragma once
// The kill switch in nftables: the plan becomes one `nft -f -` script that
// replaces our table whole, so a failing rule leaves the table as it was.

#include <string>

#include "qel-client/firewall/backend.hpp"
#include "qel-client/firewall/nft_text.hpp"
#include "qel-platform/command_runner.hpp"

namespace qel::client::firewall {

struct NftOptions {
  std::string nft_tool = "nft";
  std::string ip_tool = "ip";
  std::string table{kNftTable};
};

class NftBackend : public FirewallBackend {
 public:
  // The runner decides where the tools run (a namespace wrapper in tests).
  explicit NftBackend(platform::CommandRunner& runner, NftOptions options = {});

  Result<void> find_interface(std::string_view name) override;
  Result<void> install(const FilterPlan& plan) override;
  Result<void> remove() override;
  Result<bool> installed() override;

  // Runs a script of ours as one transaction. An error on a rule's line
  // names that rule's filter as the failed step.
  Result<void> run_script(const NftScript& script, std::string_view step = kStepCommit);

  const NftOptions& options() const { return options_; }

 private:
  platform::CommandRunner& runner_;
  NftOptions options_;
};

}  // namespace qel::client::firewall
