/*
 * Runs the node on one io_context thread: `start` prepares the TLS credentials and a listening
 * socket, then spawns the accept loop and the thread. Each accepted socket becomes a connection
 * with an index, a script chosen by that index and its own coroutine. Commands from other threads
 * travel from a handle through `with_connection` and `post` to the node's thread, which alone
 * touches the connection map once it runs. The mutex guards the scripts and the `running` flag,
 * and `stop` clears that flag before it tears the loop down.
 */
#include "test_node/node_internal.hpp"  // first: coroutine warning settings

#include "test_node/test_node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>


namespace qel::testnode {

namespace asio = boost::asio;

namespace detail {

// `start` can return early with neither resource allocated, hence the two checks.
NodeCore::~NodeCore() {
  if (credentials) gnutls_certificate_free_credentials(credentials);
  if (ticket_key.data) gnutls_free(ticket_key.data);
}

// With a base of 3 and two scripts, connection 3 gets script 0, connection 4 gets script 1 and
// every later one script 1 again. An index below the base gets script 0. The empty case must
// return first, or `size() - 1` would wrap.
ConnectionScript NodeCore::script_for(std::size_t index) {
  std::lock_guard lock(mutex);
  if (scripts.empty()) return {};
  const std::size_t i = index >= scripts_base ? index - scripts_base : 0;
  return scripts[std::min(i, scripts.size() - 1)];
}

// The check and the post share one lock with the flag change in `stop`: a function is either
// queued before the loop is told to stop or dropped, so `io` is not used here after its reset.
void NodeCore::post(std::function<void()> fn) {
  std::lock_guard lock(mutex);
  if (running) asio::post(*io, std::move(fn));
}

// The lookup happens on the node's thread, so the map needs no lock. The command is dropped if the
// index has not been accepted yet or the connection object is gone.
void NodeCore::with_connection(std::size_t index, std::function<void(Connection&)> fn) {
  post([this, index, fn = std::move(fn)] {
    auto it = connections.find(index);
    if (it == connections.end()) return;
    if (auto c = it->second.lock()) fn(*c);
  });
}

}  // namespace detail

namespace {

asio::awaitable<void> accept_loop(detail::NodeCore& core) {
  for (;;) {
    auto [ec, socket] = co_await core.acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::size_t index = core.recorder.add_connection();
    auto connection = std::make_shared<Connection>(core, index, core.script_for(index), std::move(socket));
    // The map entry does not own the connection. The lambda spawned below does, and it lives as
    // long as the coroutine, so the entry expires when `run` ends.
    core.connections[index] = connection;
    asio::co_spawn(*core.io, [connection] { return connection->run(); }, asio::detached);
  }
}

}  // namespace

qel::Result<std::unique_ptr<TestNode>> TestNode::start(Config config) {
  auto core = std::make_shared<detail::NodeCore>(std::move(config));
  core->self = core;
  core->scripts = core->config.scripts;

  core->certificates = core->config.tls.certificates;
  if (!core->certificates) {
    auto generated = TestCertificates::generate();
    if (!generated) return std::unexpected(std::move(generated.error()).context("test node certificates"));
    core->certificates = std::make_shared<const TestCertificates>(std::move(*generated));
  }
  if (int rc = gnutls_certificate_allocate_credentials(&core->credentials); rc < 0)
    return fail(fmt::format("test node credentials: {}", gnutls_strerror(rc)));
  const std::string& cert = core->certificates->leaf_pem();
  const std::string& key = core->certificates->leaf_key_pem();
  gnutls_datum_t cert_d{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.data())),
                        static_cast<unsigned>(cert.size())};
  gnutls_datum_t key_d{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                       static_cast<unsigned>(key.size())};
  if (int rc = gnutls_certificate_set_x509_key_mem2(core->credentials, &cert_d, &key_d, GNUTLS_X509_FMT_PEM, nullptr, 0);
      rc < 0)
    return fail(fmt::format("test node key: {}", gnutls_strerror(rc)));
  if (int rc = gnutls_session_ticket_key_generate(&core->ticket_key); rc < 0)
    return fail(fmt::format("test node ticket key: {}", gnutls_strerror(rc)));

  // The hint of 1 says that a single thread runs this loop.
  core->io.emplace(1);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(core->config.listen_address, ec);
  if (ec) return fail(fmt::format("test node address {}: {}", core->config.listen_address, ec.message()));
  const asio::ip::tcp::endpoint endpoint(address, core->config.port);
  core->acceptor.emplace(*core->io);
  core->acceptor->open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so the first error survives to the message
  // below. The address reuse option has to be set before the bind to have effect.
  if (!ec) core->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor->bind(endpoint, ec);
  if (!ec) core->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("test node listen on {}:{}: {}", core->config.listen_address, core->config.port,
                                  ec.message()));
  // With a configured port of 0 the system picks one at bind, so the real number is read back from
  // the socket.
  core->port = core->acceptor->local_endpoint().port();

  core->running = true;
  // Spawned before the thread starts, because `run` returns at once on a loop without work.
  asio::co_spawn(*core->io, accept_loop(*core), asio::detached);
  // A plain pointer is enough: the destructor calls `stop`, which joins the thread before the node
  // gives up its core.
  detail::NodeCore* raw = core.get();
  core->thread = std::thread([raw] { raw->io->run(); });
  return std::unique_ptr<TestNode>(new TestNode(std::move(core)));
}

TestNode::TestNode(std::shared_ptr<detail::NodeCore> core) : core_(std::move(core)) {}

TestNode::~TestNode() { stop(); }

// Must not be called from a hook or other work on the node's thread, since it joins that thread.
// The lock is released before the join because `script_for` takes it on the node's thread, and
// holding it could block both for good.
void TestNode::stop() {
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->running) return;
    core_->running = false;
  }
  detail::NodeCore* raw = core_.get();
  // Posted straight to the loop, since the core's own `post` drops everything once `running` is
  // false.
  asio::post(*raw->io, [raw] {
    boost::system::error_code ignored;
    raw->acceptor->close(ignored);
    for (auto& [index, weak] : raw->connections)
      if (auto c = weak.lock()) c->abort("node stopped");
    raw->io->stop();
  });
  if (core_->thread.joinable()) core_->thread.join();
  // Pending coroutines are destroyed with the loop, while the credentials
  // their TLS sessions use still exist.
  core_->connections.clear();
  core_->acceptor.reset();
  core_->io.reset();
}

std::uint16_t TestNode::port() const { return core_->port; }
const std::string& TestNode::address() const { return core_->config.listen_address; }
const TestCertificates& TestNode::certificates() const { return *core_->certificates; }

// Valid only until `stop`, which resets the loop; the port, address and certificates stay readable
// afterwards.
boost::asio::any_io_executor TestNode::executor() const { return core_->io->get_executor(); }
Recorder& TestNode::recorder() { return core_->recorder; }
const Recorder& TestNode::recorder() const { return core_->recorder; }

void TestNode::set_scripts(std::vector<ConnectionScript> scripts) {
  const std::size_t accepted = core_->recorder.connection_count();
  std::lock_guard lock(core_->mutex);
  core_->scripts = std::move(scripts);
  // After two accepted connections the base is 2, so connection 2 starts at the first new script.
  core_->scripts_base = accepted;
}

ConnectionHandle TestNode::connection(std::size_t index) const { return ConnectionHandle(core_, index); }

// ---- live commands ----------------------------------------------------------

namespace {
template <class F>
void command(const std::weak_ptr<detail::NodeCore>& node, std::size_t index, F fn) {
  if (auto core = node.lock()) core->with_connection(index, std::move(fn));
}
}  // namespace

void ConnectionHandle::send_control(core::ControlMessage message) {
  command(node_, index_, [m = std::move(message)](Connection& c) { c.send_control({m}); });
}
void ConnectionHandle::send_datagram(Bytes datagram) {
  command(node_, index_, [d = std::move(datagram)](Connection& c) { c.send_datagram(d); });
}
void ConnectionHandle::send_datagrams(std::vector<Bytes> datagrams) {
  command(node_, index_, [d = std::move(datagrams)](Connection& c) { c.send_datagrams(d); });
}
void ConnectionHandle::send_frame(std::uint8_t kind, Bytes payload) {
  command(node_, index_, [kind, p = std::move(payload)](Connection& c) { c.send_frame(kind, p); });
}
void ConnectionHandle::send_raw(Bytes bytes) {
  command(node_, index_, [b = std::move(bytes)](Connection& c) { c.send_raw(b); });
}
void ConnectionHandle::send_close_frame(std::uint32_t code, std::string reason) {
  command(node_, index_, [code, r = std::move(reason)](Connection& c) {
    c.send_frame(kTunnelFrameClose, tunnel_close_payload(code, r));
  });
}
void ConnectionHandle::close_mid_frame() {
  command(node_, index_, [](Connection& c) { c.close_mid_frame(); });
}
void ConnectionHandle::end_stream() {
  command(node_, index_, [](Connection& c) { c.end_stream(); });
}
void ConnectionHandle::abort() {
  command(node_, index_, [](Connection& c) { c.abort("aborted by node"); });
}

}  // namespace qel::testnode
