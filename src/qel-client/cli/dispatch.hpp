#pragma once
// The entry's work between the parse and the exit code: for the one
// subcommand given, its own preparation (configuration file, link, state
// folder), logging and runtime where it needs them, then its body.

#include "qel-client/cli/command_line.hpp"
#include "qel-core/error.hpp"

namespace qel::client::cli {

Result<void> dispatch(Cli cli);

}  // namespace qel::client::cli
