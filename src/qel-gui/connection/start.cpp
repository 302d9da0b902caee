/*
 * Turns the user's settings and choice of server into one running supervisor task and the record
 * the window keeps of it. start_connection drives the rest: it converts the settings to options,
 * builds a target from either the link text or an account node, spawns connection_supervisor and
 * stores an ActiveConnection in the fields. The card and the stop handle go both to the task and
 * to the record, which ties the two together. Each early return comes before the spawn, so a
 * refused start leaves no task behind.
 */
#include "qel-platform/coro_warnings.hpp"
#include "qel-gui/connection/start.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "qel-control/identity_file.hpp"
#include "qel-records/link.hpp"
#include "qel-core/fs.hpp"
#include "qel-core/text.hpp"
#include "qel-gui/link/connection_tasks.hpp"
#include "qel-gui/link/control_session.hpp"
#include "qel-gui/records/connection_options.hpp"
#include "qel-gui/shell/settings_files.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui {

namespace fs = std::filesystem;
using observe::Field;

std::optional<records::Target> account_target(const control::ControlPlane& cp, const records::Node& node) {
  auto token = cp.session();
  // Without a session there is no token to put into the target; start_connection turns the empty
  // result into the not-signed-in notice.
  if (!token) return std::nullopt;
  return records::Target{records::Target::Account{cp.addresses_in_order(), cp.identity().to_base64(), *token, node}};
}

records::Options connection_options(const LinkSettings& s) {
  ConnectionSettings c;
  // Modes 0 and 1 are the named ones; any other number reads as exclude, so an unknown value still
  // gives a split. In mode 0 split_networks is not parsed at all.
  switch (s.split_mode) {
    case 0: c.split = SplitFull{}; break;
    case 1: c.split = SplitInclude{parse_network_list(s.split_networks).networks}; break;
    default: c.split = SplitExclude{parse_network_list(s.split_networks).networks}; break;
  }
  c.local_networks = parse_network_list(s.local_networks).networks;
  c.bypass_local = s.bypass_local;
  c.transport = s.transport;
  c.adblock = s.adblock;
  c.port_forward = s.port_forward;
  return options_from_settings(c);
}

std::optional<records::Node> connection_node(const ConnectionHost& host) {
  if (auto id = host.chosen_node_id()) {
    auto nodes = host.nodes();
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const records::Node& n) { return n.id == *id; });
    // A chosen id that is no longer listed and one that is not allowed both fall through to
    // pick_node, which may itself give none.
    if (it != nodes.end() && it->allowed) return *it;
  }
  return host.pick_node();
}

std::vector<std::string> read_recent_nodes(const fs::path& state_folder) {
  auto text = shell::read_setting_file(state_folder, kRecentFile);
  return text ? shell::setting_lines(*text) : std::vector<std::string>{};
}

std::vector<std::string> recent_with(std::vector<std::string> recent, const std::string& id) {
  // Erasing before inserting keeps an id from standing twice. With a limit of 3, a, b, c and the
  // id b give b, a, c, while the id d gives d, a, b and c drops out.
  std::erase(recent, id);
  recent.insert(recent.begin(), id);
  if (recent.size() > kRecentNodes) recent.resize(kRecentNodes);
  return recent;
}

namespace {

std::string pick(TextLanguage lang, const std::array<const char*, 3>& texts) { return texts[lang.column()]; }

}  // namespace

std::string not_signed_in_text(TextLanguage lang) {
  return pick(lang, {"Not signed in yet. Wait a moment, or sign in again.", "尚未登录,请稍候或重新登录。",
                     "尚未登入,請稍候或重新登入。"});
}

std::string link_invalid_text(TextLanguage lang) {
  return pick(lang, {"The connection link is not valid. Copy it again from the server.",
                     "连接链接无效,请从服务器重新复制。", "連線連結無效,請從伺服器重新複製。"});
}

StopHandle new_stop_handle() {
  StopHandle stop;
  // Set before the handle is shared with a task, so the task cannot see another value first.
  stop.release->store(true);
  return stop;
}

ActiveConnection new_connection_record(core::Clock& clock, std::string node_id, StopHandle stop,
                                       core::JoinHandle<void> task, CardStatus card) {
  // Subscribe before card is moved: in the initialiser below .card comes ahead of .status, so
  // card.status would be read after the move.
  auto seen = card.status.subscribe();
  return ActiveConnection{.node_id = std::move(node_id),
                          .started_at = clock.now(),
                          .stop = std::move(stop),
                          .task = std::move(task),
                          .card = std::move(card),
                          .status = std::move(seen)};
}

void reset_traffic_history(ConnectionFields& fields, const ClientShared& link) {
  // The samples, their time and the baseline belong to one run and are cleared together, or rates
  // would be worked out across two runs.
  fields.rate_samples.clear();
  fields.last_sample_at.reset();
  fields.traffic_baseline.reset();
  if (link.watches()->traffic_known.load()) fields.traffic_baseline = link.watches()->traffic.get();
}

void start_connection(ConnectionFields& fields, ConnectionHost& host) {
  // Cleared first, so that a refusal below shows only its own words.
  fields.connection_notice.reset();
  fields.offer_purchase = false;
  const auto settings = host.settings();
  auto options = connection_options(settings);

  records::Target target;
  std::string node_id;
  // Stays null for a link connection; session_of below is called with it either way.
  std::shared_ptr<control::ControlPlane> cp;
  if (!host.uses_accounts()) {
    // The trimmed text is what gets parsed, stored and put into the target, so all three agree.
    const std::string text(trim_ascii(host.link_text()));
    auto link = records::Link::parse(text);
    if (!link) {
      observe::log_warn(kGuiTarget, {Field{"error", std::string(records::link_error_text(link.error()))}},
                        "the connection link is not valid");
      fields.connection_notice = Worded::of(link_invalid_text);
      return;
    }
    const auto folder = host.state_folder();
    // With an error code nothing is thrown: a folder that cannot be created only skips storing the
    // link, and load_or_create_identity decides whether the start goes on.
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The link carries its token: owner-only, like every secret we store.
    if (!ec) (void)core::write_file_atomically(folder / kLinkFile, text, core::kSecretFileMode);
    auto identity = control::load_or_create_identity(folder);
    if (!identity) {
      observe::log_error(kGuiTarget, {Field{"error", identity.error().display()}},
                         "the device identity could not be read");
      fields.connection_notice = Worded::of(generic_failure_text);
      return;
    }
    target = records::Target{records::Target::Link{text, identity->to_base64()}};
  } else {
    auto node = connection_node(host);
    // No node to use ends the start without a notice.
    if (!node) return;
    cp = host.control_plane();
    auto account = account_target(*cp, *node);
    if (!account) {
      fields.connection_notice = Worded::of(not_signed_in_text);
      return;
    }
    target = std::move(*account);
    // A reference to the host's own list: the new order is assigned back to it and then written
    // out. A failed write is ignored, as the list in memory is already right.
    auto& recent = host.recent_nodes();
    recent = recent_with(std::move(recent), node->id);
    (void)core::write_file_atomically(host.state_folder() / kRecentFile, fmt::format("{}", fmt::join(recent, "\n")), 0644);
    node_id = node->id;
  }
  // Reset only once the start can no longer be refused, so a refused one leaves this notice in
  // place.
  fields.hold_notice.reset();

  records::Connect connect{std::move(target), std::move(options), settings.kill_switch, fields.parked_hold.has_value()};
  CardStatus card;
  auto stop = new_stop_handle();
  TaskContext ctx{host.service_link(), card, stop, session_of(cp)};
  // ctx is built from card and stop before the record takes them by move at the end; moving them
  // earlier would hand the task emptied objects.
  auto task = core::spawn(host.executor(), connection_supervisor(std::move(ctx), std::move(connect)));
  host.save_settings();
  reset_traffic_history(fields, host.service_link());
  fields.connection = new_connection_record(host.clock(), std::move(node_id), std::move(stop), std::move(task),
                                            std::move(card));
}

}  // namespace qel::gui
