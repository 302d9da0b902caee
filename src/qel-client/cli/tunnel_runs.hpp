#pragma once
// The in-process tunnel subcommands: `run` from a configuration file and
// `connect` with a link. Each arms the shutdown watch, brings its tunnel up
// in the foreground until stopped (or until it ends by itself) and ends
// through finish_run.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "qel-client/cli/finish_run.hpp"
#include "qel-client/config/client_config.hpp"
#include "qel-records/link.hpp"
#include "qel-client/run/run_host.hpp"
#include "qel-client/system/route_plan.hpp"
#include "qel-core/error.hpp"

namespace qel::client::cli {

// Name servers an earlier run left set; logged either way, never fails.
boost::asio::awaitable<void> restore_leftover_name_servers(RunHost& host);

// The kill switch's end of a run over the host's steps.
KillSwitchEnd kill_switch_end(RunHost& host);

// The first address of "host:port": a socket address as it is, else the
// system resolver's first answer.
boost::asio::awaitable<Result<SocketAddr>> resolve_first_address(RunHost& host, std::string endpoint);

boost::asio::awaitable<Result<void>> run_from_config(RunHost& host, ClientConfig config, bool kill_switch);

boost::asio::awaitable<Result<void>> connect_with_link(RunHost& host, records::Link link, ConnectionOptions options,
                                                       bool kill_switch, std::filesystem::path state_dir);

}  // namespace qel::client::cli
