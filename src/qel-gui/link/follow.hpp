#pragma once
// Following one run of the service from the window: its phase onto the
// card, the user's disconnect and steering to the service, the session
// token kept in step both ways, until the run ends or the link does.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel-core/async/random.hpp"
#include "qel-gui/link/card.hpp"
#include "qel-gui/link/client_shared.hpp"

namespace qel::gui {

inline constexpr std::chrono::seconds kSessionTick{2};
// How long after a run ended unasked the link may still close for it to
// count as the service stopping: the service closes its sockets once its
// last run is gone.
inline constexpr std::chrono::seconds kStoppingGrace{3};

struct FollowContext {
  ClientShared link;
  std::shared_ptr<IpcClient> client;  // the connection the run was started or found on
  CardStatus card;
  StopHandle stop;
  std::shared_ptr<SessionHolder> session;  // none for a link target or a hold
  core::RandomSource* random = &core::system_random();
};

// Success when the run ended without error or after a disconnect was asked
// for; the run's error; or "the service stopped" when the link ended first,
// or right after a run it did not ask to end.
boost::asio::awaitable<Result<void>> run_connection_from_window(std::uint64_t run, FollowContext ctx);

}  // namespace qel::gui
