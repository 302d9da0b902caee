#pragma once
// Waits until a socket is readable or writable without touching its epoll
// registration. Asio's own async_wait modifies the registration on every
// wait (an epoll_ctl per wait, so per wake-up on a busy path). This wait
// keeps the edge-triggered registration the socket got once when it was
// opened, and relies on the reactor's record of an edge that came while
// nobody waited: it completes at once if one came since the last wait
// ended, and otherwise parks until the next edge. A completion only says
// "try again": the caller reads or writes until EAGAIN before it waits.
//
// Built on Asio's epoll reactor (the only reactor on Linux builds that do
// not choose io_uring); the operation mirrors Asio's own wait operation and
// takes per-operation cancellation the same way.

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/basic_socket.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>

#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || !defined(BOOST_ASIO_HAS_EPOLL)
#error "ready_wait needs Asio's epoll reactor"
#endif

namespace qel::platform {

namespace ready_detail {
namespace ad = boost::asio::detail;

// Reaches the socket's implementation, which basic_socket keeps protected.
template <class Protocol, class Executor>
struct SocketAccess : boost::asio::basic_socket<Protocol, Executor> {
  static auto& implementation(boost::asio::basic_socket<Protocol, Executor>& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

template <class Handler, class IoExecutor>
class ReadyOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadyOp);

  ReadyOp(Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), &ReadyOp::do_perform, &ReadyOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // Called when an edge came (now, or before the wait began): the edge is
  // used up here, so the next wait parks unless another comes.
  static status do_perform(reactor_op*) { return done_and_exhausted; }

  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<ReadyOp*>(base);
    ptr p = {ad::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = ad::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

class Cancellation {
 public:
  Cancellation(ad::reactor* r, ad::reactor::per_descriptor_data* d, int fd, int op)
      : reactor_(r), data_(d), fd_(fd), op_(op) {}
  void operator()(boost::asio::cancellation_type_t type) {
    if (!!(type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                   boost::asio::cancellation_type::total)))
      reactor_->cancel_ops_by_key(fd_, *data_, op_, this);
  }

 private:
  ad::reactor* reactor_;
  ad::reactor::per_descriptor_data* data_;
  int fd_;
  int op_;
};

}  // namespace ready_detail

// Completes with no error once the socket may be ready in the asked
// direction (possibly spuriously), with operation_aborted when cancelled or
// the socket is closed, and with bad_descriptor when it is not open.
template <class Protocol, class Executor, class Token>
auto async_wait_ready(boost::asio::basic_socket<Protocol, Executor>& socket, boost::asio::socket_base::wait_type type,
                      Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&socket, type](auto handler) {
        namespace ad = boost::asio::detail;
        using Handler = decltype(handler);
        using Op = ready_detail::ReadyOp<Handler, Executor>;
        auto& impl = ready_detail::SocketAccess<Protocol, Executor>::implementation(socket);
        auto& reactor = boost::asio::use_service<ad::reactor>(boost::asio::query(
            socket.get_executor(), boost::asio::execution::context));
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        typename Op::ptr p = {ad::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(handler, socket.get_executor());
        const int op_type = type == boost::asio::socket_base::wait_write ? ad::reactor::write_op : ad::reactor::read_op;
        if (impl.socket_ == ad::invalid_socket) {
          p.p->ec_ = boost::asio::error::bad_descriptor;
          reactor.post_immediate_completion(p.p, false);
          p.v = p.p = nullptr;
          return;
        }
        if (slot.is_connected())
          p.p->cancellation_key_ =
              &slot.template emplace<ready_detail::Cancellation>(&reactor, &impl.reactor_data_, impl.socket_, op_type);
        // Speculative: an edge recorded since the last wait completes it at once.
        reactor.start_op(op_type, impl.socket_, impl.reactor_data_, p.p, false, true);
        p.v = p.p = nullptr;
      },
      token);
}

}  // namespace qel::platform
