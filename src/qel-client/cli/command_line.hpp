#pragma once
// The command line of qel-client: one record per subcommand with its values
// already in their types, and the parse of an argument list into one of
// them, or into what the parser itself printed and the exit code it ends
// with (help and version: 0; any usage error: 2).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel-control/state_dir.hpp"
#include "qel-records/options.hpp"
#include "qel-core/ip.hpp"

namespace qel::client::cli {

inline constexpr std::string_view kProgramName = "qel-client";
inline constexpr std::string_view kProgramVersion = "0.1.84";
inline constexpr std::string_view kPasswordVariable = "QEL_PASSWORD";

// The routing options that connect and account share.
struct Routing {
  bool bypass_lan = false;
  std::vector<IpNetwork> local_networks;
  std::vector<IpNetwork> include;
  std::vector<IpNetwork> exclude;
  records::Transport transport = records::Transport::Auto;
  bool keep_dns = false;
  bool allow_ipv6 = false;
  bool adblock = false;
  bool port_forward = false;
  bool kill_switch = false;
  std::optional<std::filesystem::path> state_dir;
  std::string log_level = "info";

  friend bool operator==(const Routing&, const Routing&) = default;
};

namespace command {
struct Run {
  std::filesystem::path config;
  bool kill_switch = false;
  friend bool operator==(const Run&, const Run&) = default;
};
struct Connect {
  std::optional<std::string> link;
  std::optional<std::filesystem::path> link_file;
  Routing routing;
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct Account {
  std::string control;
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> redeem;
  std::optional<std::string> node;
  Routing routing;
  // The password came from the command line, where other users can see it.
  bool password_on_command_line = false;
  friend bool operator==(const Account&, const Account&) = default;
};
struct Genkey {
  std::filesystem::path out;
  friend bool operator==(const Genkey&, const Genkey&) = default;
};
struct Pubkey {
  std::filesystem::path key;
  friend bool operator==(const Pubkey&, const Pubkey&) = default;
};
struct ReleaseKillSwitch {
  friend bool operator==(const ReleaseKillSwitch&, const ReleaseKillSwitch&) = default;
};
struct KillSwitchStatus {
  friend bool operator==(const KillSwitchStatus&, const KillSwitchStatus&) = default;
};
struct Service {
  std::optional<std::string> listen;
  std::optional<std::filesystem::path> state_dir;
  std::string log_level = "info";
  friend bool operator==(const Service&, const Service&) = default;
};
struct InstallService {
  friend bool operator==(const InstallService&, const InstallService&) = default;
};
struct UninstallService {
  friend bool operator==(const UninstallService&, const UninstallService&) = default;
};
struct HoldKillSwitch {
  std::optional<std::string> interface;
  std::vector<SocketAddr> endpoints;
  std::vector<IpAddr> hosts;
  std::vector<IpNetwork> local_networks;
  std::string log_level = "info";
  friend bool operator==(const HoldKillSwitch&, const HoldKillSwitch&) = default;
};
}  // namespace command

using CliCommand =
    std::variant<command::Run, command::Connect, command::Account, command::Genkey, command::Pubkey,
                 command::ReleaseKillSwitch, command::KillSwitchStatus, command::Service, command::InstallService,
                 command::UninstallService, command::HoldKillSwitch>;

struct Cli {
  CliCommand command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// What the parser printed instead of producing a record, and the exit code.
struct ParserExit {
  int code = 0;
  std::string out;  // for the standard output stream
  std::string err;  // for the standard error stream
};

using ParseOutcome = std::variant<Cli, ParserExit>;

// args: the arguments after the program name. env: where QEL_PASSWORD is
// looked up (read once, here).
ParseOutcome parse_command_line(std::span<const std::string> args, const control::EnvLookup& env);

// The connection options of connect and account from their routing flags.
records::Options options_from_routing(const Routing& routing);

}  // namespace qel::client::cli
