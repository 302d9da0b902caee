#pragma once
// The window's control-plane client as the session holder a followed run
// keeps in step with the service.

#include <memory>
#include <optional>
#include <string>

#include "qel-control/control_plane.hpp"
#include "qel-gui/link/card.hpp"

namespace qel::gui {

class ControlPlaneSession final : public SessionHolder {
 public:
  explicit ControlPlaneSession(std::shared_ptr<control::ControlPlane> cp) : cp_(std::move(cp)) {}
  std::optional<std::string> session() const override { return cp_->session(); }
  void adopt_session(const std::string& token) override { cp_->adopt_session(token); }

 private:
  std::shared_ptr<control::ControlPlane> cp_;
};

inline std::shared_ptr<SessionHolder> session_of(std::shared_ptr<control::ControlPlane> cp) {
  if (!cp) return nullptr;
  return std::make_shared<ControlPlaneSession>(std::move(cp));
}

}  // namespace qel::gui
