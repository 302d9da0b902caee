/*
 * Carries events from tasks to the receiving side through a mutex-guarded queue, which the
 * receiver owns and senders reach only by weak pointer.
 */
#include "qel-gui/account/event.hpp"

namespace qel::gui {

std::string_view profile_field_name(ProfileField f) {
  switch (f) {
    case ProfileField::Nickname: return "nickname";
    case ProfileField::Email: return "email";
    case ProfileField::Password: return "password";
  }
  return "nickname";
}

bool AccountSender::send(AccountEvent e) const {
  auto q = q_.lock();
  if (!q) return false;
  std::lock_guard lock(q->mu);
  // The pointer locked above can keep the queue alive past the receiver's destructor body, so a
  // queue that still exists may already be closed.
  if (!q->open) return false;
  q->items.push_back(std::move(e));
  return true;
}

AccountEvents::AccountEvents() : q_(std::make_shared<detail::EventQueue>()) {}

AccountEvents::~AccountEvents() {
  std::lock_guard lock(q_->mu);
  q_->open = false;
  q_->items.clear();
}

std::vector<AccountEvent> AccountEvents::drain() {
  std::lock_guard lock(q_->mu);
  // Events come out in the order they were sent.
  std::vector<AccountEvent> out(std::make_move_iterator(q_->items.begin()), std::make_move_iterator(q_->items.end()));
  q_->items.clear();
  return out;
}

void finish_task(const AccountTaskContext& ctx, AccountEvent e) {
  (void)ctx.events.send(std::move(e));
  if (ctx.repaint) ctx.repaint();
}

}  // namespace qel::gui
