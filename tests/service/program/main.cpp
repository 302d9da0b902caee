// The service entry as a process, over the recording host, for the stop
// path tests: qel-service-host [--listen PATH] [--state-dir DIR]
// [--log-level L] [--stuck] (runs that ignore their stop token)
// [--stuck-end] (the host object never finishes going, as a worker thread
// that never returns would hold it).

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../fake_system.hpp"
#include "qel-client/service/entry.hpp"

int main(int argc, char** argv) {
  qel::client::service::ServiceCommand cmd;
  bool stuck = false;
  bool stuck_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) cmd.listen = argv[++i];
    else if (a == "--state-dir" && i + 1 < argc) cmd.state_dir = argv[++i];
    else if (a == "--log-level" && i + 1 < argc) cmd.log_level = argv[++i];
    else if (a == "--stuck") stuck = true;
    else if (a == "--stuck-end") stuck_end = true;
  }
  qel::test::FakeSeam seam;
  qel::client::service::ServiceDeps deps;
  deps.make_system = [stuck, stuck_end](const qel::client::service::DataLoops&, const std::filesystem::path&) {
    auto s = std::shared_ptr<qel::test::FakeServiceSystem>(new qel::test::FakeServiceSystem,
                                                             [stuck_end](qel::test::FakeServiceSystem* p) {
                                                               while (stuck_end) ::pause();
                                                               delete p;
                                                             });
    s->ignore_stop = stuck;
    return s;
  };
  deps.seam = seam.seam();
  auto r = qel::client::service::start_service(cmd, deps);
  if (!r) {
    std::fprintf(stderr, "Error: %s\n", r.error().display().c_str());
    return 1;
  }
  return 0;
}
