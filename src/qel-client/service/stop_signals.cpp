#include "qel-client/service/stop_signals.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "qel-client/service/constants.hpp"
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

}  // namespace

bool watch_stop_signals(core::CancelToken stop, std::function<error_code()> install_fault) {
  std::promise<bool> installed;
  auto outcome = installed.get_future();
  std::thread([stop, fault = std::move(install_fault), installed = std::move(installed)]() mutable {
    pthread_setname_np(pthread_self(), "signals");
    Watcher w;
    w.stop = stop;
    error_code ec;
    if (fault) ec = fault();
    if (!ec) w.set.add(SIGTERM, ec);
    if (!ec) w.set.add(SIGINT, ec);
    if (ec) {
      // Not a stop request: the service goes on; a signal then ends it
      // the system's way.
      observe::log_error(kTarget, {observe::Field{"error", ec.message()}},
                         "the stop signals cannot be watched; the service keeps running");
      installed.set_value(false);
      return;
    }
    w.wait();
    installed.set_value(true);
    w.io.run();
  }).detach();
  return outcome.get();
}

}  // namespace qel::client::service
