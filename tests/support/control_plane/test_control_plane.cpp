/*
 * Runs a small HTTP/1.1 server, plain or TLS, that gives tests scripted or default JSON answers
 * and logs what was asked. start() binds the socket and starts one acceptor thread, which gives
 * each connection its own thread in serve(). There read_request() parses a request, answer_for()
 * picks the reply, and the reply's mode decides whether it is sent whole, slowly, cut short or not
 * at all. Test calls and server threads share the scripts, account, log and list of open sockets
 * under mu_. Shutdown goes in a fixed order: stop accepting, wake the blocked connections, then
 * join their threads.
 */
#include "control_plane/test_control_plane.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include "test_node/certificates.hpp"

namespace qel::testcp {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char may hold for bytes above 127,
  // hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A status outside the list still gets a well-formed status line: 418 goes out as "418 Status".
std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS, blocking.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // Ends the TLS session only. The socket stays open here because serve() has to close it together
  // with its entry in open_fds_.
  ~Conn() {
    if (session_) gnutls_deinit(session_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Handshake codes that are not fatal are retried; false means the session cannot be used and
  // serve() drops the connection without reading a request.
  bool start_tls(gnutls_certificate_credentials_t creds) {
    gnutls_init(&session_, GNUTLS_SERVER);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds);
    gnutls_transport_set_int(session_, fd_);
    int rc;
    do rc = gnutls_handshake(session_);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    return rc >= 0;
  }
  // Returns the bytes read, 0 when the peer has closed, or a negative value on error. Callers
  // treat everything from 0 down as the end of the connection.
  long read(char* buf, std::size_t n) {
    if (!session_) {
      for (;;) {
        const ssize_t got = ::recv(fd_, buf, n, 0);
        if (got < 0 && errno == EINTR) continue;
        return got;
      }
    }
    for (;;) {
      const ssize_t got = gnutls_record_recv(session_, buf, n);
      if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
      return got < 0 ? -1 : got;
    }
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      // Either call may take only part of the data, so the loop drops what was sent and goes on
      // with the rest. MSG_NOSIGNAL turns a write to a closed plain socket into an error instead
      // of a SIGPIPE that would end the test process.
      const ssize_t put = session_ ? gnutls_record_send(session_, data.data(), data.size())
                                   : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put < 0 && (put == GNUTLS_E_AGAIN || put == GNUTLS_E_INTERRUPTED || errno == EINTR)) continue;
      if (put <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

 private:
  int fd_;
  gnutls_session_t session_ = nullptr;
};

// Blocks until a whole request is in. It gives nullopt when the connection ends early or the
// request line lacks its two spaces, and serve() then closes without a reply.
std::optional<LoggedRequest> read_request(Conn& conn) {
  std::string data;
  char buf[4096];
  std::size_t head_end;
  // The whole buffer is searched again after each read, because the blank line that ends the head
  // may be split between two reads.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const long got = conn.read(buf, sizeof buf);
    if (got <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(got));
  }
  LoggedRequest r;
  std::string_view head(data.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  // For "GET /v1/me HTTP/1.1" the spaces are at 3 and 10, so the method is the first 3 characters
  // and the target is the 6 characters from position 4.
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t length = 0;
  // pos stands on the line break before a header, hence the + 2. With "GET / HTTP/1.1" followed by
  // "Host: a" and another header, pos is 14 and next is 23, which gives the 7 characters from 16.
  // A head without headers leaves line_end at npos and skips the loop.
  for (std::size_t pos = line_end; pos != std::string_view::npos && pos < head.size();) {
    const auto next = head.find("\r\n", pos + 2);
    const std::string_view h = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    pos = next;
    const auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Names are stored in lower case, so the content-length test below and LoggedRequest::header()
    // can compare them exactly.
    r.headers.emplace_back(lower(h.substr(0, colon)), std::string(value));
    if (r.headers.back().first == "content-length") length = std::strtoul(r.headers.back().second.c_str(), nullptr, 10);
  }
  // Reads of up to 4096 bytes may already have brought in part of the body with the head; the loop
  // below waits only for what is still lacking.
  r.body = data.substr(head_end + 4);
  while (r.body.size() < length) {
    const long got = conn.read(buf, sizeof buf);
    if (got <= 0) return std::nullopt;
    r.body.append(buf, static_cast<std::size_t>(got));
  }
  return r;
}

// The length announced is that of the full body, even when serve() then sends less of it or sends
// it slowly. The JSON content type is added only if the body is not empty and the reply does not
// set its own, in whatever letter case.
std::string head_of(const Reply& reply, bool keep_open) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
  bool typed = false;
  for (const auto& [n, v] : reply.headers) {
    out += fmt::format("{}: {}\r\n", n, v);
    typed = typed || lower(n) == "content-type";
  }
  if (!typed && !reply.body.empty()) out += "content-type: application/json\r\n";
  // HTTP/1.1 connections stay open by default, so only the closing case needs a header.
  out += fmt::format("content-length: {}\r\n{}\r\n", reply.body.size(), keep_open ? "" : "connection: close\r\n");
  return out;
}

}  // namespace

// The TLS sessions in serve() use these credentials. They outlast the sessions because the control
// plane's destructor joins the connection threads in its body, before its members are destroyed.
struct TestControlPlane::Tls {
  gnutls_certificate_credentials_t creds = nullptr;
  ~Tls() {
    if (creds) gnutls_certificate_free_credentials(creds);
  }
};

Reply Reply::json(std::uint16_t status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Works on a temporary, so calls can be chained straight after Reply::json(). The result refers to
// that same object and must be moved into a Reply before the full expression ends.
Reply&& Reply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// The name must be given in lower case, as read_request() stores it. With duplicates the first one
// wins.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

// Doubled braces are fmt's escape for a single brace in the JSON. Account values go in without
// JSON escaping, so they must not contain quotes or backslashes. Without an entitlement the field
// is a bare null, not a string.
std::string me_body(const Account& a) {
  const std::string entitlement =
      a.entitled ? fmt::format(R"({{"plan":"{}","throttled":false,"up_kbps":0,"down_kbps":0,"platforms":["linux"],)"
                               R"("max_devices":5,"max_online":2}})",
                               a.plan)
                 : std::string("null");
  return fmt::format(
      R"({{"user":{{"id":"{}","kind":"email","email":"user@example.com"}},"device_id":"{}","entitlement":{},)"
      R"("devices":[{{"id":"{}","name":"this","platform":"linux","online":{}}}]}})",
      a.user_id, a.device_id, entitlement, a.device_id, a.device_online ? "true" : "false");
}

namespace {
std::string node_json(const Account& a) {
  return fmt::format(
      R"({{"id":"{}","name":"test node","region":"lo","host":"{}","port":{},"pin":"{}","sni":"{}","udp":true,"tcp":true}})",
      a.node_id, a.node_host, a.node_port, a.node_pin, a.node_sni);
}
}  // namespace

// Does not look at a.entitled: a test that wants the connect call refused has to script that
// reply.
std::string admission_body(const Account& a) {
  return fmt::format(
      R"({{"node":{},"entitlement":{{"plan":"{}","throttled":false,"up_kbps":0,"down_kbps":0,"platforms":["linux"],)"
      R"("max_devices":5,"max_online":2}}}})",
      node_json(a), a.plan);
}

std::string nodes_body(const Account& a) { return fmt::format(R"({{"nodes":[{}]}})", node_json(a)); }

Result<std::unique_ptr<TestControlPlane>> TestControlPlane::start(Options options) {
  std::unique_ptr<TestControlPlane> cp(new TestControlPlane());
  cp->options_ = options;
  if (options.tls) {
    testnode::CertificateOptions names;
    names.dns_names = options.dns_names;
    names.ip_addresses = options.ip_addresses;
    auto certs = testnode::TestCertificates::generate(names);
    if (!certs) return std::unexpected(certs.error());
    // mkdtemp overwrites the six X characters in place, so dir holds the real folder name
    // afterwards.
    std::string dir = (std::filesystem::temp_directory_path() / "qel-test-cp-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return fail("cannot make a folder for the test CA");
    // Set before anything is written, so that the destructor removes the folder when a later step
    // makes start() return early.
    cp->temp_dir_ = dir;
    if (auto w = certs->write_to(dir); !w) return std::unexpected(w.error());
    cp->ca_file_ = dir + "/ca.pem";
    cp->tls_ = std::make_unique<Tls>();
    gnutls_certificate_allocate_credentials(&cp->tls_->creds);
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(certs->leaf_pem().data())),
                        static_cast<unsigned>(certs->leaf_pem().size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(certs->leaf_key_pem().data())),
                       static_cast<unsigned>(certs->leaf_key_pem().size())};
    if (gnutls_certificate_set_x509_key_mem(cp->tls_->creds, &cert, &key, GNUTLS_X509_FMT_PEM) < 0)
      return fail("the test certificate could not be loaded");
  }

  // A colon occurs only in IPv6 literals. The host has to be a numeric address, as inet_pton looks
  // up no names: "localhost" fails with "not an address".
  const bool v6 = options.host.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(options.port);
    if (inet_pton(AF_INET6, options.host.c_str(), &a->sin6_addr) != 1) return fail("not an address");
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(options.port);
    if (inet_pton(AF_INET, options.host.c_str(), &a->sin_addr) != 1) return fail("not an address");
    len = sizeof(sockaddr_in);
  }
  cp->listen_fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets a fixed port be bound again while closed connections of an earlier server
  // still linger on it.
  const int one = 1;
  ::setsockopt(cp->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(cp->listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(cp->listen_fd_, 64) != 0)
    return fail(fmt::format("cannot listen on {}: {}", options.host, std::strerror(errno)));
  ::getsockname(cp->listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  // Read back from the socket, because with port 0 the kernel chose the number.
  cp->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, since the threads read tls_ without a lock. The plain pointer stays good when
  // the unique_ptr is moved to the caller, as the object itself does not move.
  cp->acceptor_ = std::thread([p = cp.get()] { p->accept_loop(); });
  return cp;
}

TestControlPlane::~TestControlPlane() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // With the listening socket gone the acceptor ends. Once it is joined, nothing adds to threads_
  // or open_fds_ any more, so the steps below see the full lists.
  refuse();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked in a read. The lock must be released before the joins, because each
    // serve() takes it on its way out.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
  }
}

std::string TestControlPlane::address() const {
  const bool v6 = options_.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + options_.host + "]" : options_.host;
  if (options_.tls) return fmt::format("https://{}:{}", options_.dns_names.empty() ? host : options_.dns_names.front(), port_);
  return fmt::format("http://{}:{}", host, port_);
}

// Replaces what was scripted for this method and path. The path is given without a query string,
// since answer_for() cuts that off before the lookup. An empty list brings the default answer
// back.
void TestControlPlane::script(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  auto& q = scripts_[method + " " + path];
  q.clear();
  for (auto& r : replies) q.push_back(std::move(r));
}

// While set, this reply goes to every request and the scripts are not used up; nullopt lets them
// apply again.
void TestControlPlane::script_all(std::optional<Reply> reply) {
  std::lock_guard lock(mu_);
  all_ = std::move(reply);
}

void TestControlPlane::set_account(Account account) {
  std::lock_guard lock(mu_);
  account_ = std::move(account);
}

void TestControlPlane::on_request(std::function<void(const LoggedRequest&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

// Only new connections are turned away; those already accepted go on being served. The -1 tells
// accept_loop() to end and makes a second call harmless, which the destructor relies on.
void TestControlPlane::refuse() {
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

std::vector<LoggedRequest> TestControlPlane::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Counts every connection accepted so far, including closed ones and those whose TLS handshake
// fails.
std::size_t TestControlPlane::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::size_t TestControlPlane::open_connections() const {
  std::lock_guard lock(mu_);
  return open_fds_.size();
}

// Waits for exactly n, not at least n, and returns false if the limit passes first.
bool TestControlPlane::wait_open_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return open_fds_.size() == n; });
}

// Binding to port 0 makes the kernel pick a free port. Nothing holds it after the close, so it is
// free only as of this call.
std::uint16_t TestControlPlane::unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void TestControlPlane::accept_loop() {
  for (;;) {
    int lfd;
    {
      std::lock_guard lock(mu_);
      lfd = listen_fd_;
    }
    if (lfd < 0) return;
    pollfd p{lfd, POLLIN, 0};
    // The 50 ms limit brings the loop back to read listen_fd_ again, so it notices refuse() even
    // when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // A connection accepted just as the destructor begins is closed here instead of getting a
    // thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_fds_.push_back(fd);
    changed_.notify_all();
    // The handshake and all reads happen in the new thread, so a silent client does not hold up
    // the others.
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

// The desktop program's calls, answered for a signed-in account.
std::optional<Reply> desktop_answer(const std::string& method, const std::string& path, const Account& a) {
  const std::string user = fmt::format(R"({{"id":"{}","kind":"guest"}})", a.user_id);
  // Not passed through fmt, so its braces are single. Creating an order and asking for one by any
  // number both return this same pending order.
  const std::string order =
      R"({"order_no":"o-1","amount":"9.99","paytype":"card","status":"pending","currency":"USD","pay_url":null})";
  if (method == "POST" && (path == "/v1/auth/guest" || path == "/v1/auth/login"))
    return Reply::json(200, fmt::format(R"({{"token":"tok-{}","user":{}}})", a.user_id, user));
  if (method == "POST" && (path == "/v1/auth/code" || path == "/v1/auth/logout" || path == "/v1/devices" ||
                           path == "/v1/me/email" || path == "/v1/me/password" || path == "/v1/events"))
    return Reply::json(200, "{}");
  if ((method == "PATCH" || method == "DELETE") && path == "/v1/me") return Reply::json(200, "{}");
  if (method == "DELETE" && path.starts_with("/v1/devices/")) return Reply::json(200, "{}");
  if (method == "POST" && path == "/v1/redeem") return Reply::json(200, R"({"entitlement":null})");
  if (method == "GET" && path == "/v1/site")
    return Reply::json(200, R"({"site_name":"QEL","support_url":"https://support.example","announcement":""})");
  if (method == "GET" && path == "/v1/plans")
    return Reply::json(200, R"({"plans":[{"id":"p-1","name":"Pro","billing":"month","up_kbps":0,"down_kbps":0,)"
                            R"("platforms":[],"max_devices":5,"max_online":2,"prices":[{"currency":"USD","amount_minor":999}]}]})");
  if (method == "GET" && path == "/v1/pay/methods")
    return Reply::json(200, R"({"methods":[{"paytype":"card","label":"Card","name":"card","brand":"visa"}]})");
  if ((method == "POST" && path == "/v1/pay/orders") || (method == "GET" && path.starts_with("/v1/pay/orders/")))
    return Reply::json(200, order);
  if (method == "POST" && path == "/v1/me/claim-daily")
    return Reply::json(200, R"({"entitlement":{"plan":"free","expires_at":null,"traffic_left":null,"traffic_total":null,)"
                            R"("throttled":false,"up_kbps":0,"down_kbps":0,"platforms":[],"max_devices":1,"max_online":1}})");
  // No match here: answer_for() goes on to its 404.
  return std::nullopt;
}

}  // namespace

Reply TestControlPlane::answer_for(const LoggedRequest& request) {
  std::function<void(const LoggedRequest&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  // Called without the lock, so the hook may itself call methods such as script() or
  // set_account(), and what it changes already applies to this request. The request is not yet in
  // the log at that point.
  if (hook) hook(request);
  std::lock_guard lock(mu_);
  log_.push_back(request);
  if (all_) return *all_;
  // "/v1/nodes?x=1" is matched as "/v1/nodes", while the log keeps the full target.
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (auto it = scripts_.find(request.method + " " + path); it != scripts_.end() && !it->second.empty()) {
    Reply r = it->second.front();
    // The last reply stays in the queue and repeats: a script of 503 and 200 answers 503 once and
    // then 200 each time.
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }
  if (request.method == "GET" && path == "/v1/me") return Reply::json(200, me_body(account_));
  if (request.method == "POST" && path == "/v1/connect") return Reply::json(200, admission_body(account_));
  if (request.method == "GET" && path == "/v1/nodes") return Reply::json(200, nodes_body(account_));
  if (request.method == "POST" && path == "/v1/disconnect") return Reply::json(200, "{}");
  if (auto desktop = desktop_answer(request.method, path, account_)) return *desktop;
  return Reply::json(404, R"({"error":"not_found","message":"no such path"})");
}

void TestControlPlane::serve(int fd) {
  {
    Conn conn(fd);
    bool open = !tls_ || conn.start_tls(tls_->creds);
    while (open) {
      const std::optional<LoggedRequest> request = read_request(conn);
      if (!request) break;
      const Reply reply = answer_for(*request);
      const auto asked_close = request->header("connection");
      // Only a normal answer can keep the connection open, and only if the client did not ask to
      // close it.
      open = reply.mode == Reply::Mode::Answer && !(asked_close && lower(*asked_close) == "close");
      switch (reply.mode) {
        case Reply::Mode::Answer:
          // The write must stand first: with open in front, a reply that closes the connection
          // would never be sent.
          open = conn.write(head_of(reply, open) + reply.body) && open;
          break;
        case Reply::Mode::BlackHole: {
          char buf[256];
          // Sends nothing and discards what arrives, until the client gives up or the destructor
          // shuts the socket down.
          while (conn.read(buf, sizeof buf) > 0) {
          }
          break;
        }
        case Reply::Mode::SlowBody:
          if (conn.write(head_of(reply, false)))
            for (char c : reply.body) {
              {
                std::lock_guard lock(mu_);
                // Checked before each byte, so a long body does not hold up the destructor's join
                // for longer than about one step.
                if (stopping_) break;
              }
              std::this_thread::sleep_for(reply.slow_step);
              if (!conn.write(std::string_view(&c, 1))) break;
            }
          break;
        case Reply::Mode::CutBody:
          // A 10-byte body with cut_at 4 announces 10 bytes, sends 4 and then closes.
          conn.write(head_of(reply, false) + reply.body.substr(0, std::min(reply.cut_at, reply.body.size())));
          break;
      }
    }
  }
  std::lock_guard lock(mu_);
  // Conn is already gone, so its session ended while the descriptor was still open. Removing the
  // entry and closing under one lock keeps the destructor from shutting down a number the system
  // has since given to something else.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
  changed_.notify_all();
}

}  // namespace qel::testcp
