#pragma once
// The one report of a failed subcommand on standard error: "Error: " and
// the outermost message, then the causes under "Caused by:" (one cause
// indented, two or more numbered from 0).

#include <string>

#include "qel-core/error.hpp"

namespace qel::client::cli {

std::string failure_report(const Error& error);

}  // namespace qel::client::cli
