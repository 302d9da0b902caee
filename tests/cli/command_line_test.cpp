// The command line as a table: argument lists and the record each gives, or
// the exit code and message of the parser's refusal.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel-client/cli/command_line.hpp"

namespace qel::client::cli {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// The default for the parse helpers: a QEL_PASSWORD set in the tester's own shell cannot change a
// result.
control::EnvLookup no_env() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}
// The lambda holds its own copy of the value, because it is called after this function has
// returned. Any other variable reads as unset.
control::EnvLookup env_with_password(std::string value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == kPasswordVariable) return value;
    return std::nullopt;
  };
}

// The result is dereferenced unchecked, so this is only for literals known to parse.
IpNetwork net(std::string_view text) { return *IpNetwork::parse(text); }

// ASSERT cannot be used in a function that returns a value, so a refusal is recorded with
// ADD_FAILURE and an empty record lets the test go on.
Cli parse_ok(const Args& args, const control::EnvLookup& env = no_env()) {
  auto r = parse_command_line(args, env);
  if (auto* e = std::get_if<ParserExit>(&r)) {
    ADD_FAILURE() << "refused (" << e->code << "): " << e->err;
    return {};
  }
  return std::get<Cli>(r);
}

// The counterpart of parse_ok: here an accepted command line is the failure.
ParserExit parse_exit(const Args& args, const control::EnvLookup& env = no_env()) {
  auto r = parse_command_line(args, env);
  if (auto* e = std::get_if<ParserExit>(&r)) return *e;
  ADD_FAILURE() << "accepted";
  return {};
}

struct Accepted {
  Args args;
  CliCommand expected;
};

TEST(CommandLine, AcceptedCommandLinesGiveTheirRecords) {
  // A repeated --include adds to the list, in the order given.
  command::Connect include_twice{};
  include_twice.link = "qel://x";
  include_twice.routing.include = {net("10.0.0.0/8"), net("172.16.0.0/12")};
  // The expected value goes through the same IpNetwork::parse, so this row shows that a network
  // with host bits set is accepted, not whether those bits are kept.
  command::Connect host_bits;
  host_bits.link = "qel://x";
  host_bits.routing.exclude = {net("10.1.2.3/8")};
  // The file takes the place of the positional link, which stays unset.
  command::Connect from_file;
  from_file.link_file = "link.txt";
  from_file.routing.transport = records::Transport::Udp;
  command::Connect every_flag;
  every_flag.link = "qel://x";
  // An alias into every_flag: what is set through it lands in the record that the table compares.
  auto& every = every_flag.routing;
  every.bypass_lan = true;
  every.local_networks = {net("192.0.2.0/24")};
  every.transport = records::Transport::Tcp;
  every.keep_dns = every.allow_ipv6 = every.adblock = every.port_forward = every.kill_switch = true;
  every.state_dir = std::filesystem::path("/tmp/s");
  every.log_level = "debug";
  // An empty password counts as given: it is stored as "" and marked as coming from the command
  // line. With neither the option nor the variable, the same --email is refused, as the table of
  // refusals shows.
  command::Account empty_password;
  empty_password.control = "https://c.example";
  empty_password.email = "a@b";
  empty_password.password = "";
  empty_password.password_on_command_line = true;
  command::Account redeem_node;
  redeem_node.control = "https://c.example";
  redeem_node.redeem = "CODE";
  redeem_node.node = "n1";
  // One IPv4 and one IPv6 endpoint; the brackets keep the IPv6 address apart from its port.
  command::HoldKillSwitch hold;
  hold.interface = "qel0";
  hold.endpoints = {*SocketAddr::parse("203.0.113.7:443"), *SocketAddr::parse("[2001:db8::1]:443")};
  hold.hosts = {*IpAddr::parse("198.51.100.1")};
  hold.local_networks = {net("10.0.0.0/8")};

  // Rows without options pin the defaults, such as /etc/qel/client.toml for run and client.key for
  // genkey. The run rows also show that -c, --config and --config= are the same option.
  const std::vector<Accepted> table = {
      {{"run"}, command::Run{"/etc/qel/client.toml", false}},
      {{"run", "-c", "a.toml"}, command::Run{"a.toml", false}},
      {{"run", "--config", "a.toml", "--kill-switch"}, command::Run{"a.toml", true}},
      {{"run", "--config=a.toml"}, command::Run{"a.toml", false}},
      {{"connect", "qel://x", "--include", "10.0.0.0/8", "--include", "172.16.0.0/12"}, include_twice},
      {{"connect", "qel://x", "--exclude", "10.1.2.3/8"}, host_bits},
      {{"connect", "--link-file", "link.txt", "--transport", "udp"}, from_file},
      {{"connect", "qel://x", "--bypass-lan", "--local-network", "192.0.2.0/24", "--transport", "tcp", "--keep-dns",
        "--allow-ipv6", "--adblock", "--port-forward", "--kill-switch", "--state-dir", "/tmp/s", "--log-level",
        "debug"},
       every_flag},
      {{"account", "--control", "https://c.example", "--email", "a@b", "--password", ""}, empty_password},
      {{"account", "--control", "https://c.example", "--redeem", "CODE", "--node", "n1"}, redeem_node},
      {{"genkey"}, command::Genkey{"client.key"}},
      {{"genkey", "--out", "k"}, command::Genkey{"k"}},
      {{"pubkey", "--key", "k"}, command::Pubkey{"k"}},
      {{"release-kill-switch"}, command::ReleaseKillSwitch{}},
      {{"kill-switch-status"}, command::KillSwitchStatus{}},
      {{"service"}, command::Service{}},
      {{"service", "--listen", "/run/x.sock", "--state-dir", "/var/x", "--log-level", "warn"},
       command::Service{"/run/x.sock", std::filesystem::path("/var/x"), "warn"}},
      {{"install-service"}, command::InstallService{}},
      {{"uninstall-service"}, command::UninstallService{}},
      {{"hold-kill-switch"}, command::HoldKillSwitch{}},
      {{"hold-kill-switch", "--interface", "qel0", "--endpoint", "203.0.113.7:443", "--endpoint", "[2001:db8::1]:443",
        "--host", "198.51.100.1", "--local-network", "10.0.0.0/8"},
       hold},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    // Equality of the variants needs the same kind of command as well as equal fields, so a flag
    // that lands in the wrong field fails its row.
    EXPECT_EQ(parse_ok(row.args).command, row.expected);
  }
}

struct Refused {
  Args args;
  std::string message;  // a part of the parser's message
};

TEST(CommandLine, RefusedCommandLinesExitTwoWithTheParsersMessage) {
  const std::vector<Refused> table = {
      {{"frobnicate"}, "frobnicate"},
      {{"--bogus"}, "not expected: --bogus"},
      {{"-x"}, "not expected: -x"},
      {{"--bogus", "run"}, "--bogus"},
      {{"run", "--nope"}, "--nope"},
      {{"run", "--config"}, "--config"},
      {{"run", "--config", ""}, "empty"},
      {{"run", "--kill-switch", "--kill-switch"}, "--kill-switch"},
      {{"run", "--kill-switch=false"}, "kill-switch"},
      {{"run", "-c", "a", "-c", "b"}, "config"},
      {{"genkey", "--out", ""}, "empty"},
      {{"pubkey"}, "--key"},
      {{"pubkey", "--key", ""}, "empty"},
      {{"connect"}, "LINK"},
      {{"connect", "qel://x", "--link-file", "f"}, "link-file"},
      {{"connect", "--link-file", ""}, "empty"},
      {{"connect", "qel://x", "--state-dir", ""}, "empty"},
      {{"connect", "qel://x", "--include", "10.0.0.0/8", "--exclude", "10.1.0.0/16"}, "exclude"},
      {{"connect", "qel://x", "--include", "10.0.0.1"}, "10.0.0.1"},
      {{"connect", "qel://x", "--include", "10.0.0.0/33"}, "10.0.0.0/33"},
      {{"connect", "qel://x", "--transport", "UDP"}, "auto, udp, tcp"},
      {{"connect", "qel://x", "--transport", "quic"}, "quic"},
      {{"connect", "qel://x", "--adblock", "--adblock"}, "--adblock"},
      {{"connect", "qel://x", "qel://y"}, "qel://y"},
      {{"account"}, "--control"},
      {{"account", "--control", "https://c", "--email", "a@b"}, "QEL_PASSWORD"},
      {{"hold-kill-switch", "--endpoint", "203.0.113.7"}, "203.0.113.7"},
      {{"hold-kill-switch", "--endpoint", "node.example:443"}, "node.example:443"},
      {{"hold-kill-switch", "--host", "203.0.113.7:80"}, "203.0.113.7:80"},
      {{"hold-kill-switch", "--interface", "a", "--interface", "b"}, "--interface"},
      {{"release-kill-switch", "extra"}, "extra"},
      {{"kill-switch-status", "extra"}, "extra"},
      {{"install-service", "extra"}, "extra"},
      {{"uninstall-service", "extra"}, "extra"},
      {{"help", "frobnicate"}, "frobnicate"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    auto e = parse_exit(row.args);
    EXPECT_EQ(e.code, 2);
    EXPECT_THAT(e.err, HasSubstr(row.message));
    // A refusal leaves standard output empty, so a script that reads it never takes an error for a
    // result.
    EXPECT_EQ(e.out, "");
  }
}

// The same help that --help prints, but on the error stream and with exit code 2, because no
// command was given.
TEST(CommandLine, NoArgumentsShowTheHelpAsAUsageError) {
  auto e = parse_exit({});
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_THAT(e.err, HasSubstr("QEL overlay client"));
  EXPECT_THAT(e.err, HasSubstr("hold-kill-switch"));
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithExitZero) {
  // The version is written out here, so this row has to change together with the program's
  // version.
  const std::vector<std::pair<Args, std::string>> table = {
      {{"--help"}, "QEL overlay client"},
      {{"-h"}, "QEL overlay client"},
      {{"help"}, "QEL overlay client"},
      {{"help", "run"}, "--kill-switch"},
      {{"run", "--help"}, "/etc/qel/client.toml"},
      {{"--version"}, "qel-client 0.1.84"},
  };
  for (const auto& [args, text] : table) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto e = parse_exit(args);
    EXPECT_EQ(e.code, 0);
    EXPECT_THAT(e.out, HasSubstr(text));
    EXPECT_EQ(e.err, "");
  }
}

// This build installs a systemd unit: the service subcommands say so.
TEST(CommandLine, ServiceHelpNamesTheSystemdUnit) {
  // Help text may wrap: runs of white space count as one blank.
  auto flat_help = [](const Args& args) {
    std::string flat;
    for (char ch : parse_exit(args).out) {
      const bool blank = ch == ' ' || ch == '\n';
      // Drops a blank only when the text already ends in one: "unit \n   (as" becomes "unit (as".
      // A phrase from the table thus matches even where the help breaks the line inside it.
      if (!(blank && !flat.empty() && flat.back() == ' ')) flat += blank ? ' ' : ch;
    }
    return flat;
  };
  const std::vector<std::pair<Args, std::string>> table = {
      {{"install-service", "--help"}, "Install the systemd unit (as administrator"},
      {{"uninstall-service", "--help"}, "Stop and remove the systemd unit and let go of the kill switch"},
      {{"service", "--help"}, "a Windows service or a systemd unit (`install-service`)"},
  };
  for (const auto& [args, text] : table) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto help = flat_help(args);
    EXPECT_THAT(help, HasSubstr(text));
    // "Windows service" cannot be banned outright, since the help of service rightly names both
    // kinds. These two phrases occur only in wording that leaves the systemd unit out.
    EXPECT_THAT(help, ::testing::Not(HasSubstr("the Windows service")));
    EXPECT_THAT(help, ::testing::Not(HasSubstr("Windows service (`install-service`)")));
  }
}

TEST(CommandLine, SubcommandsAreListedInTheirOrder) {
  auto help = parse_exit({"--help"}).out;
  // Each search starts where the previous name was found, so a name listed too early is not found
  // and the test fails.
  std::size_t at = 0;
  for (std::string_view name : {"run", "connect", "account", "genkey", "pubkey", "release-kill-switch",
                                "kill-switch-status", "service", "install-service", "uninstall-service",
                                "hold-kill-switch", "help"}) {
    // The blanks around the name matter: without the leading ones, "service" would also match
    // inside "install-service".
    auto found = help.find(fmt::format("  {} ", name), at);
    // Has to stop the test: npos as the next starting point would make every later name fail too.
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
}

TEST(CommandLine, AccountHelpNamesThePasswordVariableWithoutItsValue) {
  // The variable is set while the help is produced; otherwise the check that its value is absent
  // would prove nothing.
  auto help = parse_exit({"account", "--help"}, env_with_password("s3cret-value")).out;
  EXPECT_THAT(help, HasSubstr("QEL_PASSWORD"));
  EXPECT_THAT(help, ::testing::Not(HasSubstr("s3cret-value")));
}

// The option wins over the variable, and password_on_command_line records which of the two
// supplied the password.
TEST(CommandLine, ThePasswordComesFromTheCommandLineOrElseTheVariable) {
  const Args with_email = {"account", "--control", "https://c", "--email", "a@b"};
  auto from_env = std::get<command::Account>(parse_ok(with_email, env_with_password("env-pw")).command);
  EXPECT_EQ(from_env.password, "env-pw");
  EXPECT_FALSE(from_env.password_on_command_line);

  // A variable that is set but empty still counts as a password, unlike one that is not set.
  auto empty_env = std::get<command::Account>(parse_ok(with_email, env_with_password("")).command);
  EXPECT_EQ(empty_env.password, "");

  // Extends a copy, so the shared argument list stays without --password.
  Args given = with_email;
  given.insert(given.end(), {"--password", "cli-pw"});
  auto from_cli = std::get<command::Account>(parse_ok(given, env_with_password("env-pw")).command);
  EXPECT_EQ(from_cli.password, "cli-pw");
  EXPECT_TRUE(from_cli.password_on_command_line);

  // A password without an e-mail is accepted and kept; only the reverse, an e-mail with no
  // password from either source, is refused.
  auto no_email = std::get<command::Account>(parse_ok({"account", "--control", "https://c", "--password", "p"}).command);
  EXPECT_EQ(no_email.email, std::nullopt);
  EXPECT_EQ(no_email.password, "p");
}

TEST(CommandLine, RoutingFlagsBecomeTheConnectionOptions) {
  Routing r;
  // Routing without any flag has to give exactly the default options, so the command line adds no
  // defaults of its own.
  EXPECT_EQ(options_from_routing(r), records::Options{});
  r.include = {net("10.0.0.0/8")};
  r.bypass_lan = true;
  r.local_networks = {net("192.0.2.0/24")};
  r.transport = records::Transport::Udp;
  r.adblock = true;
  auto o = options_from_routing(r);
  // Both modes share the networks field, and split says how to read it: as the only networks to
  // include, or as those to leave out.
  EXPECT_EQ(o.split, records::SplitMode::Include);
  EXPECT_EQ(o.networks, r.include);
  EXPECT_TRUE(o.bypass_local);
  EXPECT_EQ(o.local_networks, r.local_networks);
  EXPECT_EQ(o.transport, records::Transport::Udp);
  EXPECT_TRUE(o.adblock);
  // The same record goes on to the other mode. include is emptied first because the two lists
  // exclude each other, as the parser enforces.
  r.include.clear();
  r.exclude = {net("10.1.0.0/16")};
  o = options_from_routing(r);
  EXPECT_EQ(o.split, records::SplitMode::Exclude);
  EXPECT_EQ(o.networks, r.exclude);
}

}  // namespace
}  // namespace qel::client::cli
