/*
 * Routes log events into one static capture that tests read through link_log; its first call
 * builds the capture, then installs the forwarder as the global dispatcher, once per process.
 */
#include "qel-platform/coro_warnings.hpp"
#include "link_support.hpp"

#include "qel-observe/log.hpp"

namespace qel::gui::testing {

namespace {
struct Forward final : observe::Dispatcher {
  bool enabled(observe::Level, std::string_view) const override { return true; }
  void event(const observe::Event& e) override { link_log().event(e); }
};
}  // namespace

observe::CaptureDispatcher& link_log() {
  static observe::CaptureDispatcher capture(observe::Filter(observe::Level::Debug));
  static bool installed = observe::set_global_dispatcher(std::make_unique<Forward>());
  (void)installed;
  return capture;
}

}  // namespace qel::gui::testing
