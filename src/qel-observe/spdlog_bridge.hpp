#pragma once
// Records logged through spdlog (its default logger, as libraries and code
// that call spdlog::info() directly use) become events of our facade, with
// the logger's name as target, and pass the same filter and output.

#include <memory>

#include <spdlog/fwd.h>

#include "qel-observe/log.hpp"

namespace qel::observe {

// Target of records from the bridged default logger.
inline constexpr std::string_view kSpdlogTarget = "spdlog";

// Where the second logging interface's logger is installed.
class BridgeSlot {
 public:
  virtual ~BridgeSlot() = default;
  // Installs a logger that forwards into the facade, letting through
  // max_level and more severe; false when a logger other than the
  // library's initial one is already installed.
  virtual bool install(Level max_level) = 0;
};

// spdlog's process-wide default logger.
BridgeSlot& spdlog_default_slot();

// A spdlog sink forwarding each record into to, or into
// current_dispatcher() when to is null.
std::shared_ptr<spdlog::sinks::sink> make_forwarding_sink(Dispatcher* to = nullptr);

}  // namespace qel::observe
