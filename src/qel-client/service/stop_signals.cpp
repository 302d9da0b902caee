#include "qel-client/service/stop_signals.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "qel-client/service/constants.hpp"
#include "qel-core/async/thread_start.hpp"
#include "qel-observe/log.hpp"

namespace qel::client::service {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct Watcher {
  asio::io_context io;
  asio::signal_set set{io};
  core::CancelToken stop;
  int seen = 0;

  void wait() {
    set.async_wait([this](const error_code& ec, int) {
      if (ec) return;
      if (++seen == 1) {
        observe::log_info(kTarget, "asked to stop");
        stop.cancel();
        wait();
        return;
      }
      observe::log_warn(kTarget, "asked to stop again; ending now");
      std::_Exit(1);
    });
  }
};

// The thread's body: tells whether the signals are watched, then serves them.
void watch(core::CancelToken stop, std::function<error_code()> fault, std::promise<bool> installed) {
  pthread_setname_np(pthread_self(), "signals");
  auto cannot_watch = [&](const std::string& why) {
    // As a stop request: a service nothing could stop does not run on.
    observe::log_error(kTarget, {observe::Field{"error", why}}, "the stop signals cannot be watched");
    observe::log_info(kTarget, "asked to stop");
    stop.cancel();
    installed.set_value(false);
  };
  std::optional<Watcher> w;
  try {
    w.emplace();
  } catch (const std::exception& e) {  // the loop's poller could not be made
    return cannot_watch(e.what());
  }
  w->stop = stop;
  error_code ec;
  if (fault) ec = fault();
  if (!ec) w->set.add(SIGTERM, ec);
  if (!ec) w->set.add(SIGINT, ec);
  if (ec) return cannot_watch(ec.message());
  w->wait();
  installed.set_value(true);
  w->io.run();
}

}  // namespace

Result<bool> watch_stop_signals(core::CancelToken stop, std::function<error_code()> install_fault) {
  std::promise<bool> installed;
  auto outcome = installed.get_future();
  // No thread to be had (a process or cgroup limit): the service does not
  // start, rather than run with nothing that could stop it.
  auto started = core::start_detached(
      [stop = std::move(stop), fault = std::move(install_fault), installed = std::move(installed)]() mutable {
        watch(std::move(stop), std::move(fault), std::move(installed));
      });
  if (!started) return std::unexpected(std::move(started.error()));
  return outcome.get();
}

}  // namespace qel::client::service
