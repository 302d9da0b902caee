/*
 * Turns an argument list into one typed command record, or into the text and exit code to end
 * with. A fresh definition is built for the parse, and its options write raw strings into a Values
 * object per subcommand while validators test each text. The checks that span several options
 * follow, and only then do the strings become typed values, dereferenced without a test because
 * the validators have already accepted them. A subcommand's position in the list ties its
 * definition, its checks and its conversion together, so the three must keep the same order.
 * Parser errors, help and version requests all leave through one function that settles the exit
 * code.
 */
#include "qel-client/cli/command_line.hpp"

#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "qel-core/utf8.hpp"

namespace qel::client::cli {
namespace {

constexpr std::string_view kKillSwitchHelp =
    "Hold the network in the system firewall once the tunnel is up: if it fails, crashes or is killed, nothing "
    "leaves outside of it. Stopping the client (SIGTERM, Ctrl-C, `systemctl stop`) lets go; a crash keeps holding "
    "until it runs again or `qel-client release-kill-switch`";

// Value checks: each returns the empty text for a good value, else the
// complaint, which the parser shows after the option's name.
std::string check_text(const std::string& v) {
  // The complaint quotes a lossy copy, so the message stays valid UTF-8 even when the value is
  // not.
  return utf8_valid(v) ? std::string() : fmt::format("the value {:?} is not valid UTF-8", utf8_lossy(v));
}
std::string check_path(const std::string& v) {
  // Only emptiness is refused. Whether the file or directory exists is not looked at here, since
  // `genkey --out` names one that is still to be written.
  return v.empty() ? std::string("a path cannot be empty") : std::string();
}
std::string check_network(const std::string& v) {
  // The parsed network is dropped; networks() parses the same text again after the parse. Both
  // must use the same function, or the unguarded dereference there loses its ground.
  if (IpNetwork::parse(v)) return {};
  return fmt::format("invalid value {:?}: want a network as address/prefix length (CIDR), such as 10.0.0.0/8",
                     utf8_lossy(v));
}
std::string check_socket_address(const std::string& v) {
  if (SocketAddr::parse(v)) return {};
  return fmt::format("invalid value {:?}: want an IP address and a port (ADDRESS:PORT), such as 192.0.2.1:443 or "
                     "[2001:db8::1]:443",
                     utf8_lossy(v));
}
std::string check_address(const std::string& v) {
  if (IpAddr::parse(v)) return {};
  return fmt::format("invalid value {:?}: want an IP address (ADDRESS)", utf8_lossy(v));
}
std::string check_transport(const std::string& v) {
  if (records::transport_from_word(v)) return {};
  return fmt::format("invalid value {:?} [possible values: auto, udp, tcp]", utf8_lossy(v));
}

// The library hands a validator a mutable string and would keep any change made to it. The wrapper
// passes it on as const, so a check can refuse a value but not rewrite it.
CLI::Validator validator(std::string (*check)(const std::string&), std::string name) {
  return CLI::Validator([check](std::string& v) { return check(v); }, "", std::move(name));
}

// The raw values of one subcommand as the parser fills them, and the
// options whose presence or count matters after the parse.
struct Values {
  // The parser keeps references to these strings and vectors from definition until parse. std::map
  // never moves its nodes on insertion, so adding further options leaves those references valid; a
  // container that relocates its elements would break them.
  std::map<std::string, std::string, std::less<>> single;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  // Filled by Definer::remember for every option it defines. The accessors below use at(), so an
  // id that was never defined throws std::out_of_range, which parse_command_line does not catch.
  std::map<std::string, CLI::Option*, std::less<>> options;
  std::vector<CLI::Option*> not_repeatable;

  // Counts occurrences on the command line. A default does not count: without `--transport`,
  // given("transport") is false although value("transport") is "auto".
  bool given(std::string_view id) const { return options.at(std::string(id))->count() > 0; }
  std::optional<std::string> optional(std::string_view id) const {
    if (!given(id)) return std::nullopt;
    return single.at(std::string(id));
  }
  // Yields an empty string for an option that was not given and has no default, so it is meant for
  // required or defaulted options; the others go through optional(), which tells absent from
  // given.
  const std::string& value(std::string_view id) const { return single.at(std::string(id)); }
  const std::vector<std::string>& list(std::string_view id) const { return lists.at(std::string(id)); }
};

// Adds options with the conventions of this command line: ids in
// snake_case, long forms in kebab-case, value names in upper case, one
// value per occurrence.
class Definer {
 public:
  // Both references are borrowed: the app owns the options created here, and the Values must live
  // at the same address until the parse is over.
  Definer(CLI::App& app, Values& values) : app_(app), v_(values) {}

  CLI::Option* flag(const std::string& id, const std::string& long_name, std::string_view help) {
    auto* o = app_.add_flag("--" + long_name);
    o->description(std::string(help));
    // Without this, `--keep-dns=false` would be accepted and still count as one occurrence, so
    // given() would report the flag as set.
    o->disable_flag_override();
    return remember(id, o, false);
  }
  CLI::Option* value(const std::string& id, const std::string& names, const std::string& value_name,
                     std::string_view help, std::string (*check)(const std::string&),
                     std::optional<std::string> default_value = std::nullopt) {
    // Indexing creates the entry whose address the parser keeps. A name with dashes, such as
    // "-c,--config", makes an option; a bare one, such as "LINK", makes a positional argument.
    auto* o = app_.add_option(names, v_.single[id], std::string(help));
    o->type_name(value_name)->check(validator(check, value_name));
    // Setting the default also writes it into the bound string, so value() can read it when the
    // option is absent.
    if (default_value) o->default_val(*default_value);
    return remember(id, o, false);
  }
  CLI::Option* list(const std::string& id, const std::string& long_name, const std::string& value_name,
                    std::string_view help, std::string (*check)(const std::string&)) {
    auto* o = app_.add_option("--" + long_name, v_.lists[id], std::string(help));
    o->type_name(value_name)->check(validator(check, value_name))->allow_extra_args(false);
    return remember(id, o, true);
  }

 private:
  // Registers the option under its id and hands it back, so that the caller can chain required()
  // or excludes() or keep the pointer. Options that are not repeatable are listed for
  // check_after_parse to count.
  CLI::Option* remember(const std::string& id, CLI::Option* o, bool repeatable) {
    v_.options[id] = o;
    if (!repeatable) v_.not_repeatable.push_back(o);
    return o;
  }
  CLI::App& app_;
  Values& v_;
};

void define_routing(Definer& d, bool in_connect) {
  // For account most help texts come out empty, so the long explanations appear once, under
  // connect. The views point at string literals and stay valid after the call.
  auto help = [&](std::string_view text) { return in_connect ? text : std::string_view(); };
  d.flag("bypass_lan", "bypass-lan",
         help("Keep local networks out of the tunnel so they stay reachable: 10.0.0.0/8 and 192.168.0.0/16, or those "
              "given with --local-network"));
  d.list("local_networks", "local-network", "CIDR", help("A network that counts as local for --bypass-lan (repeatable)"),
         check_network);
  auto* include =
      d.list("include", "include", "CIDR", help("Route only this network through the tunnel (repeatable)"), check_network);
  auto* exclude = d.list("exclude", "exclude", "CIDR",
                         help("Route everything but this network through the tunnel (repeatable)"), check_network);
  // The exclusion works in both directions, so whichever of the two comes first, giving both is an
  // error. options_from_routing can therefore treat them as alternatives.
  include->excludes(exclude);
  d.value("transport", "--transport", "TRANSPORT",
          help("How to reach the server: \"auto\" uses UDP (QUIC) and falls back to TCP (TLS) where UDP does not get "
               "through"),
          check_transport, "auto");
  d.flag("keep_dns", "keep-dns",
         help("Do not change the system's name servers. By default, while all traffic goes through the tunnel, names "
              "are resolved through it"));
  d.flag("allow_ipv6", "allow-ipv6",
         help("Let IPv6 traffic go around a tunnel that carries IPv4 only. By default it is refused, so that "
              "connections fall back to IPv4"));
  d.flag("adblock", "adblock", help("Have the server's resolver refuse advertising and tracking hosts"));
  d.flag("port_forward", "port-forward", help("Ask the server for a public port forwarded to this device"));
  d.flag("kill_switch", "kill-switch", in_connect ? kKillSwitchHelp : std::string_view("See `connect --kill-switch`"));
  // No default is set, so an absent option leaves Routing::state_dir empty and the choice of the
  // standard directory to the code that runs the command.
  d.value("state_dir", "--state-dir", "STATE_DIR",
          in_connect ? "Directory holding this device's identity key"
                     : "Directory holding this device's identity key and session",
          check_path);
  // Only the encoding is checked here; whether the word names a log level is not decided by the
  // parser.
  d.value("log_level", "--log-level", "LOG_LEVEL", "", check_text, "info");
}

std::vector<IpNetwork> networks(const std::vector<std::string>& texts) {
  std::vector<IpNetwork> out;
  // The dereference relies on check_network having accepted each text during the parse. An empty
  // list gives an empty result.
  for (const auto& t : texts) out.push_back(*IpNetwork::parse(t));
  return out;
}

// Works for connect and account alone, since it asks for the ids that define_routing registers. An
// option added there has no effect until it is read here as well.
Routing read_routing(const Values& v) {
  Routing r;
  r.bypass_lan = v.given("bypass_lan");
  r.local_networks = networks(v.list("local_networks"));
  r.include = networks(v.list("include"));
  r.exclude = networks(v.list("exclude"));
  // The default "auto" takes this path too, so it has to remain a word that transport_from_word
  // knows.
  r.transport = *records::transport_from_word(v.value("transport"));
  r.keep_dns = v.given("keep_dns");
  r.allow_ipv6 = v.given("allow_ipv6");
  r.adblock = v.given("adblock");
  r.port_forward = v.given("port_forward");
  r.kill_switch = v.given("kill_switch");
  if (auto dir = v.optional("state_dir")) r.state_dir = std::filesystem::path(*dir);
  r.log_level = v.value("log_level");
  return r;
}

// Positions in CliCommand.
constexpr std::size_t kConnectIndex = 1;
// Must agree with the order of the sub() calls in build() and with the case numbers in
// read_command. Inserting a subcommand before account shifts all of them.
constexpr std::size_t kAccountIndex = 2;

// Filled in place and not moved afterwards, because the parser holds references into it, such as
// the one to help_topics.
struct Definition {
  CLI::App app{"QEL overlay client", std::string(kProgramName)};
  // Per subcommand, in the order of CliCommand.
  std::vector<std::pair<CLI::App*, std::unique_ptr<Values>>> subcommands;
  // Kept out of `subcommands`, because it has no record in CliCommand and an entry there would
  // take up an index.
  CLI::App* help = nullptr;
  std::vector<std::string> help_topics;
  // These four are owned by the app and remembered for the checks that concern more than one
  // option. They are null until build() has run.
  CLI::Option* link = nullptr;
  CLI::Option* link_file = nullptr;
  CLI::Option* email = nullptr;
  CLI::Option* password = nullptr;
  // QEL_PASSWORD, read once before the parse; set but empty counts as set.
  std::optional<std::string> env_password;
};

// Builds the definition: the top level, then the eleven subcommands in the
// order of CliCommand, then the help subcommand.
void build(Definition& def) {
  auto& app = def.app;
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion));
  // Exactly one subcommand is wanted. When none is given the parser throws RequiredError, which
  // parse_command_line examines before reporting it.
  app.require_subcommand(1, 1);
  // An option that a subcommand does not know is not offered to the top level, so `connect
  // --version` is an error. Subcommands inherit this setting when they are added, hence its place
  // before them.
  app.fallthrough(false);

  // Adds a subcommand together with its own Values and returns both. The position of the call
  // decides the index: the first, run, is 0 and the last, hold-kill-switch, is 10.
  auto sub = [&](std::string_view name, std::string_view about) {
    CLI::App* s = app.add_subcommand(std::string(name), std::string(about));
    auto values = std::make_unique<Values>();
    auto* raw = values.get();
    // The vector may reallocate as it grows, but the Values stays where it is on the heap, so
    // `raw` and the parser's references into it remain good.
    def.subcommands.emplace_back(s, std::move(values));
    return std::pair{s, raw};
  };

  {
    auto [s, v] = sub("run", "Run the client");
    Definer d(*s, *v);
    d.value("config", "-c,--config", "CONFIG", "", check_path, "/etc/qel/client.toml");
    d.flag("kill_switch", "kill-switch", kKillSwitchHelp);
  }
  {
    auto [s, v] = sub("connect",
                      "Connect with a link from the server. The device enrolls itself and receives its configuration "
                      "automatically");
    Definer d(*s, *v);
    def.link = d.value("link", "LINK", "LINK", "The `qel://...` link printed by the server", check_text);
    def.link_file = d.value("link_file", "--link-file", "LINK_FILE", "Read the link from this file instead", check_path);
    // Only one source of the link may be given; that at least one is given is tested after the
    // parse.
    def.link_file->excludes(def.link);
    define_routing(d, true);
  }
  {
    auto [s, v] = sub("account",
                      "Connect with an account: sign in to the control plane, which names the nodes and permits the "
                      "connection. Without an e-mail address the device uses its guest account");
    Definer d(*s, *v);
    d.value("control", "--control", "CONTROL", "Address of the control plane, `https://...`", check_text)->required();
    def.email = d.value("email", "--email", "EMAIL", "Sign in to this account instead of the device's guest account",
                        check_text);
    // The formatted help is a temporary that lives until the end of this statement; value() copies
    // it into a string of its own before that.
    def.password = d.value("password", "--password", "PASSWORD",
                           fmt::format("[env: {}] (the variable is safer: the command line is visible to other "
                                       "users and kept in shell history)",
                                       kPasswordVariable),
                           check_text);
    d.value("redeem", "--redeem", "REDEEM", "Redeem this code for a plan before connecting", check_text);
    d.value("node", "--node", "NODE", "Name of the node to use. Default: the least busy one", check_text);
    define_routing(d, false);
  }
  {
    auto [s, v] = sub("genkey", "Generate an identity key and print the public key for the server");
    Definer d(*s, *v);
    d.value("out", "--out", "OUT", "File to write the private key to (created with mode 0600)", check_path,
            "client.key");
  }
  {
    auto [s, v] = sub("pubkey", "Print the public key belonging to a private key file");
    Definer d(*s, *v);
    d.value("key", "--key", "KEY", "", check_path)->required();
  }
  // Subcommands without options still get an empty Values, which keeps the indexes in step with
  // CliCommand.
  sub("release-kill-switch",
      "Let go of the network the kill switch holds: removes the firewall rules, also ones a crashed client left behind");
  sub("kill-switch-status", "Say whether the kill switch holds the network, and what it lets through");
  {
    auto [s, v] =
        sub("service",
            "Run as the privileged service the desktop app connects through: it owns the tunnel, the routes, the name "
            "servers and the kill switch for the app, which runs as the user. Installed as a launch daemon (macOS), a "
            "Windows service or a systemd unit (`install-service`). Stopping it ends the tunnel but leaves the kill "
            "switch holding; only the user disconnecting (or `release-kill-switch`) lets go");
    Definer d(*s, *v);
    d.value("listen", "--listen", "ENDPOINT",
            "Listen here instead of the system's socket (a path; on Windows a pipe name), for running one by hand. "
            "Such a service leaves the kill switch found at start alone",
            check_text);
    d.value("state_dir", "--state-dir", "STATE_DIR", "Keep the service's state here instead of its own folder",
            check_path);
    d.value("log_level", "--log-level", "LOG_LEVEL", "", check_text, "info");
  }
  sub("install-service",
      "Install the systemd unit (as administrator; the setup program does this), or point the installed one at "
      "this program, and start it");
  sub("uninstall-service",
      "Stop and remove the systemd unit and let go of the kill switch (as administrator; the uninstaller does "
      "this)");
  {
    auto [s, v] = sub("hold-kill-switch",
                      "Hold the network with the kill switch now, letting through only what is given, until stopped "
                      "(SIGTERM, Ctrl-C: the rules are removed). Killed any other way, the rules stay. For checking "
                      "the firewall rules on a system, and for holding a machine's network on purpose");
    Definer d(*s, *v);
    d.value("interface", "--interface", "INTERFACE", "A tunnel device to let through", check_text);
    // The id is plural while the option is the singular `--endpoint`, because one occurrence adds
    // one entry. read_command looks it up by the id.
    d.list("endpoints", "endpoint", "ADDRESS:PORT", "A server to let through, `address:port` (repeatable)",
           check_socket_address);
    d.list("hosts", "host", "ADDRESS", "An address to let through on TCP and UDP ports 80 and 443 (repeatable)",
           check_address);
    d.list("local_networks", "local-network", "CIDR", "A network to let through both ways (repeatable)",
           check_network);
    d.value("log_level", "--log-level", "LOG_LEVEL", "", check_text, "info");
  }
  def.help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  // Takes a list rather than one word, so that surplus topics arrive in parse_command_line and can
  // be named in the error.
  def.help->add_option("SUBCOMMAND", def.help_topics, "The subcommand whose help to print");
}

// The checks the parser cannot express: an option given twice, a link from
// neither source, an e-mail address without a password.
void check_after_parse(const Definition& def, std::size_t index, const Values& v) {
  // Covers flags as well as values: `--keep-dns --keep-dns` is refused, while two `--include`
  // options pass because lists are not in this vector.
  for (const auto* o : v.not_repeatable)
    if (o->count() > 1)
      throw CLI::ArgumentMismatch(fmt::format("the argument '{}' cannot be used multiple times", o->get_name()));
  // The index test matters: under any other subcommand both counts are zero, and a missing link
  // would be reported for `genkey` too.
  if (index == kConnectIndex && def.link->count() == 0 && def.link_file->count() == 0)
    throw CLI::RequiredError("LINK");
  // An empty but set variable satisfies this. The reverse case, a password without an e-mail
  // address, is let through, and dispatch then forms no credentials from it.
  if (index == kAccountIndex && def.email->count() > 0 && def.password->count() == 0 &&
      !def.env_password)
    throw CLI::RequiredError(fmt::format("--email needs a password: --password or {}", kPasswordVariable));
}

// Expects values that passed check_after_parse. The case numbers are positions in CliCommand, and
// ids must be those the same subcommand defined.
CliCommand read_command(std::size_t index, const Values& v, const Definition& def) {
  switch (index) {
    case 0:
      return command::Run{v.value("config"), v.given("kill_switch")};
    case 1: {
      command::Connect c;
      c.link = v.optional("link");
      if (auto f = v.optional("link_file")) c.link_file = std::filesystem::path(*f);
      c.routing = read_routing(v);
      return c;
    }
    case 2: {
      command::Account a;
      a.control = v.value("control");
      a.email = v.optional("email");
      a.password = v.optional("password");
      // Has to be settled before the next line: once the variable has filled the gap, a password
      // from the environment would look like one typed on the command line and draw the warning
      // about it.
      a.password_on_command_line = a.password.has_value();
      // The command line wins over the variable. The variable is copied even without an e-mail
      // address.
      if (!a.password) a.password = def.env_password;
      a.redeem = v.optional("redeem");
      a.node = v.optional("node");
      a.routing = read_routing(v);
      return a;
    }
    case 3:
      return command::Genkey{v.value("out")};
    case 4:
      return command::Pubkey{v.value("key")};
    case 5:
      return command::ReleaseKillSwitch{};
    case 6:
      return command::KillSwitchStatus{};
    case 7: {
      command::Service s;
      s.listen = v.optional("listen");
      if (auto dir = v.optional("state_dir")) s.state_dir = std::filesystem::path(*dir);
      s.log_level = v.value("log_level");
      return s;
    }
    case 8:
      return command::InstallService{};
    case 9:
      return command::UninstallService{};
    // This is index 10, hold-kill-switch. A subcommand appended after it needs a case of its own,
    // or it would be read here with ids it does not have.
    default: {
      command::HoldKillSwitch h;
      h.interface = v.optional("interface");
      // These dereferences rest on check_socket_address and check_address, just as networks()
      // rests on check_network.
      for (const auto& t : v.list("endpoints")) h.endpoints.push_back(*SocketAddr::parse(t));
      for (const auto& t : v.list("hosts")) h.hosts.push_back(*IpAddr::parse(t));
      h.local_networks = networks(v.list("local_networks"));
      h.log_level = v.value("log_level");
      return h;
    }
  }
}

ParserExit parser_exit(CLI::App& app, const CLI::Error& e) {
  std::ostringstream out, err;
  // Writes into the two string streams instead of the process's own, so nothing is printed here.
  // The library's various error codes are folded into one: 106 for a missing argument becomes 2,
  // and 0 for help stays 0.
  int code = app.exit(e, out, err);
  return ParserExit{code == 0 ? 0 : 2, out.str(), err.str()};
}

}  // namespace

// Reports bad input through the returned ParserExit: parser errors thrown inside the try block, by
// the library or by the checks here, are turned into one below.
ParseOutcome parse_command_line(std::span<const std::string> args, const control::EnvLookup& env) {
  Definition def;
  build(def);
  def.env_password = env(kPasswordVariable);

  // Without any argument the help is the usage error.
  if (args.empty()) return ParserExit{2, {}, def.app.help()};

  std::vector<const char*> argv;
  // The parser expects the program name in first place and skips it. The view covers a string
  // literal, so data() ends in a null; the other pointers borrow from `args`, which outlives the
  // call.
  argv.push_back(kProgramName.data());
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    // The top level takes only its help and version options before the
    // subcommand, so a first word that is no subcommand is a wrong one.
    auto known = [&](const std::string& word) {
      // The help subcommand is not in the list searched below, so it is compared separately.
      if (word == def.help->get_name()) return true;
      for (const auto& [s, v] : def.subcommands)
        if (s->get_name() == word) return true;
      return false;
    };
    // A first word with a dash goes on to the parser, which knows the top level's options:
    // `conect` is refused here, `--bogus` there.
    if (!args.front().starts_with("-") && !known(args.front()))
      throw CLI::ValidationError(fmt::format("the subcommand '{}' wasn't recognized", utf8_lossy(args.front())));
    def.app.parse(static_cast<int>(argv.size()), argv.data());
    // Comes before the loop over the subcommands, which would not find help among them.
    if (def.help->parsed()) {
      // The first topic is legitimate and only the rest is surplus, so `help run connect`
      // complains about `connect`.
      if (def.help_topics.size() > 1) throw CLI::ExtrasError({def.help_topics.begin() + 1, def.help_topics.end()});
      // The top level's own help, not the help subcommand's.
      if (def.help_topics.empty())
        return ParserExit{0, def.app.get_formatter()->make_help(&def.app, def.app.get_name(), CLI::AppFormatMode::Normal),
                          {}};
      const CLI::App* topic = nullptr;
      for (const auto& [s, v] : def.subcommands)
        if (s->get_name() == def.help_topics.front()) topic = s;
      if (topic == nullptr)
        throw CLI::ValidationError(
            fmt::format("the subcommand '{}' wasn't recognized", utf8_lossy(def.help_topics.front())));
      return ParserExit{0, topic->help(), {}};
    }
    // At most one subcommand can have been parsed, so the first hit is the one. Its index picks
    // both the checks and the record.
    for (std::size_t i = 0; i < def.subcommands.size(); ++i) {
      const auto& [s, v] = def.subcommands[i];
      if (!s->parsed()) continue;
      check_after_parse(def, i, *v);
      return Cli{read_command(i, *v, def)};
    }
    throw CLI::RequiredError("A subcommand");
  } catch (const CLI::RequiredError& e) {
    // Without a subcommand, an unknown word before it is the fault to name
    // ("--bogus"), not the subcommand that never came.
    if (def.app.get_subcommands().empty() && !def.app.remaining().empty())
      return parser_exit(def.app, CLI::ExtrasError(def.app.remaining()));
    // RequiredError is derived from ParseError, so its handler has to stand first or the special
    // case above would never be reached.
    return parser_exit(def.app, e);
  } catch (const CLI::ParseError& e) {
    // Requests for help and version arrive here too: the library throws them as ParseErrors with
    // code 0, and their text goes to the standard output part.
    return parser_exit(def.app, e);
  }
}

records::Options options_from_routing(const Routing& routing) {
  records::Options o;
  // Include wins if a Routing built elsewhere carries both lists. With neither, split and networks
  // keep the defaults of Options.
  if (!routing.include.empty()) {
    o.split = records::SplitMode::Include;
    o.networks = routing.include;
  } else if (!routing.exclude.empty()) {
    o.split = records::SplitMode::Exclude;
    o.networks = routing.exclude;
  }
  // kill_switch, state_dir and log_level are not carried over; whoever runs the command takes them
  // from the Routing itself.
  o.bypass_local = routing.bypass_lan;
  o.local_networks = routing.local_networks;
  o.transport = routing.transport;
  o.keep_dns = routing.keep_dns;
  o.allow_ipv6 = routing.allow_ipv6;
  o.adblock = routing.adblock;
  o.port_forward = routing.port_forward;
  return o;
}

}  // namespace qel::client::cli
