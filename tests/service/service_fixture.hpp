#pragma once
// The shared state of a service on a test's io_context, a manual clock and
// the recording host, for the handler and run tests.

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "fake_system.hpp"
#include "qel-client/service/handlers.hpp"
#include "qel-client/service/shared.hpp"
#include "qel-core/identity.hpp"
#include "run_sync.hpp"
#include "started_pool.hpp"

namespace qel::test {

inline std::filesystem::path fresh_dir(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("qel-svc-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

inline std::string device_key() {
  static const std::string key = core::Identity::generate()->to_base64();
  return key;
}

// 32 bytes of 0x01 in unpadded URL-safe Base64.
inline constexpr std::string_view kGoodPin = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";

inline records::Connect link_connect(std::string link = "qel://node.example:443?pin=x") {
  records::Connect c;
  c.target.body = records::Target::Link{std::move(link), device_key()};
  return c;
}

inline records::Connect account_connect(std::string control = "https://cp.example",
                                        std::string pin = std::string(kGoodPin)) {
  records::Connect c;
  records::Target::Account a;
  a.control = {std::move(control)};
  a.identity = device_key();
  a.session = "tok-1";
  a.node.id = "n1";
  a.node.name = "Node One";
  a.node.host = "node.example";
  a.node.port = 443;
  a.node.pin = std::move(pin);
  c.target.body = std::move(a);
  return c;
}

struct SharedFixture {
  explicit SharedFixture(const std::string& name)
      : dir(fresh_dir(name)),
        system(std::make_shared<FakeServiceSystem>()),
        shared(std::make_shared<client::service::ServiceShared>(system, dir, io.get_executor(), clock, seam.seam(), hub,
                                                                  qel::test::started_pool(2))),
        events(shared->events.subscribe()) {}
  ~SharedFixture() {
    // A run task may keep the shared state, and so its pool, past the
    // context: join the workers while the context they post to still lives.
    shared->blocking->stop();
    std::filesystem::remove_all(dir);
  }

  // Runs what is ready until nothing is left to do now.
  void settle() {
    for (int i = 0; i < 50; ++i) run_ready(io);
  }
  // The messages broadcast since the last call.
  std::vector<client::service::ServiceEvent> drain() {
    std::vector<client::service::ServiceEvent> out;
    while (auto r = events.try_recv())
      if (auto* e = std::get_if<0>(&*r)) out.push_back(*e);
    return out;
  }
  // Waits (bounded) until pred holds, running the context meanwhile.
  bool until(const std::function<bool()>& pred) { return run_until(io, pred); }

  // The context goes before what its parked tasks point into.
  core::ManualClock clock;
  client::service::LogHub hub;
  FakeSeam seam;
  boost::asio::io_context io;
  std::filesystem::path dir;
  std::shared_ptr<FakeServiceSystem> system;
  std::shared_ptr<client::service::ServiceShared> shared;
  core::BroadcastReceiver<client::service::ServiceEvent> events;
};

template <class T>
bool holds(const records::Message& m) {
  return std::holds_alternative<T>(m.body);
}

}  // namespace qel::test
