/*
 * Runs HTTP exchanges with libcurl on Asio. HttpClient::send resolves the host if the settings ask
 * for it and spawns run_transfer on a new strand, which sets up a Transfer and waits on its
 * channel. curl names its sockets and timeout through socket_cb and timer_cb; when Asio sees them
 * ready, Transfer::act runs curl, which fills the answer through header_cb and write_cb. The
 * strand orders one transfer's handlers, while the pool's lock orders curl's work across transfers
 * that share connections. Callbacks can run with that lock held, so they must not take it.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-control/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

namespace qel::control {

namespace asio = boost::asio;

const std::string* HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

// Refuses a URL without a scheme, as no default scheme is allowed, but takes a missing port from
// the scheme: an https URL without one gives 443. The result is set only after the last check, so
// a caller never sees half-filled parts.
std::optional<UrlParts> parse_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    UrlParts parts;
    auto get = [&](CURLUPart part, std::string& into, unsigned flags = 0) {
      char* text = nullptr;
      const bool ok = curl_url_get(u, part, &text, flags) == CURLUE_OK;
      if (ok) into = text;
      curl_free(text);
      return ok;
    };
    std::string port, user, password, options;
    if (get(CURLUPART_SCHEME, parts.scheme) && get(CURLUPART_HOST, parts.host) &&
        get(CURLUPART_PORT, port, CURLU_DEFAULT_PORT)) {
      parts.has_user_info =
          get(CURLUPART_USER, user) || get(CURLUPART_PASSWORD, password) || get(CURLUPART_OPTIONS, options);
      // curl returns an IPv6 host in brackets: "[::1]" becomes "::1", the form that send hands to
      // IpAddr::parse.
      if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
      const unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
      // Checked before the cast to 16 bits, which would turn 65536 into 0.
      if (p > 0 && p <= 65535) {
        parts.port = static_cast<std::uint16_t>(p);
        out = std::move(parts);
      }
    }
  }
  curl_url_cleanup(u);
  return out;
}

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The connections one client keeps between its requests: curl's connection
// cache in a share object. curl does not make a shared cache safe for
// threads that use it at once, so every curl call on a transfer of this
// client runs under the pool's lock. Closing the pool closes its idle
// connections.
struct ConnectionPool {
  CURLSH* share = nullptr;
  std::mutex mu;
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // curl refuses to free a share that an easy handle still uses. Each Transfer therefore holds the
  // pool by shared_ptr and cleans up its easy handle before letting go.
  ~ConnectionPool() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {

// Idle connections a client keeps at most.
constexpr std::size_t kPooledConnections = 8;

// One exchange: the multi and easy handles and the Asio objects that watch
// curl's sockets and timer. Lives on one strand; handlers that run after
// close() do nothing. curl is called only under the pool's lock, and the
// waiting coroutine is woken only after it is released.
struct Transfer : std::enable_shared_from_this<Transfer> {
  // Asio's view of one curl socket. curl owns the descriptor and sd only borrows it, so release()
  // must detach it before the Watch is destroyed, or Asio would close the socket under curl.
  struct Watch {
    explicit Watch(const asio::any_io_executor& ex, int fd, std::uint64_t id) : sd(ex, fd), id(id) {}
    asio::posix::stream_descriptor sd;
    // Tells this watch from a later one on the same descriptor number, as the system reuses
    // numbers after a close.
    std::uint64_t id;
    int what = 0;
    bool reading = false;
    bool writing = false;
  };

  Transfer(const asio::any_io_executor& ex, std::shared_ptr<ConnectionPool> pool)
      : ex(ex), pool(std::move(pool)), timer(ex), done(ex, 1) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // An exchange abandoned with its context still gives its handles back.
  ~Transfer() { close(); }

  asio::any_io_executor ex;
  std::shared_ptr<ConnectionPool> pool;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::map<curl_socket_t, std::unique_ptr<Watch>> watches;
  std::uint64_t next_watch = 0;
  asio::steady_timer timer;
  // Has room for one signal, so act() can send it even before run_transfer starts to wait.
  asio::experimental::channel<void(boost::system::error_code)> done;
  bool closed = false;
  bool finished = false;
  bool signalled = false;
  CURLcode result = CURLE_OK;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  std::size_t limit = 0;
  bool too_large = false;
  bool headers_done = false;
  BodySink sink;
  bool sink_stopped = false;
  bool head_only = false;
  bool stopped_at_head = false;
  HttpAnswer answer;

  // Cancelled waits still run their handlers later; ready() then finds no watch, or one with
  // another id, and returns. A descriptor that is not watched is ignored.
  void release(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    boost::system::error_code ignored;
    it->second->sd.cancel(ignored);
    it->second->sd.release();
    watches.erase(it);
  }

  // curl calls this from inside its own functions, so it only records the wish and arms the waits.
  // Removal is handled before the closed check, because the curl cleanup in close() can still
  // report it.
  void on_socket(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      release(fd);
      return;
    }
    if (closed) return;
    auto& w = watches[fd];
    if (!w) w = std::make_unique<Watch>(ex, fd, next_watch++);
    w->what = what;
    arm(*w);
  }

  // Asio waits are one-shot, so ready() calls this again after an event. Handlers capture the
  // descriptor and id rather than the Watch, which may be gone when they run, and self keeps the
  // Transfer alive.
  void arm(Watch& w) {
    auto self = shared_from_this();
    const auto fd = static_cast<curl_socket_t>(w.sd.native_handle());
    if ((w.what & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      w.sd.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self, fd, id = w.id](boost::system::error_code ec) { self->ready(fd, id, true, ec); });
    }
    if ((w.what & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      w.sd.async_wait(asio::posix::stream_descriptor::wait_write,
                      [self, fd, id = w.id](boost::system::error_code ec) { self->ready(fd, id, false, ec); });
    }
  }

  void ready(curl_socket_t fd, std::uint64_t id, bool read, boost::system::error_code ec) {
    auto it = watches.find(fd);
    // Example: descriptor 9 is watched with id 0, removed, and added again with id 1. The late
    // handler for id 0 stops here and leaves the new watch's flags alone.
    if (it == watches.end() || it->second->id != id) return;
    (read ? it->second->reading : it->second->writing) = false;
    if (closed || ec == asio::error::operation_aborted) return;
    const int mask = ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    act(fd, mask);
    it = watches.find(fd);
    if (!closed && it != watches.end() && it->second->id == id) arm(*it->second);
  }

  // A negative time means that curl wants no timer. Zero still goes through async_wait and never
  // straight to act(): curl can call this with the pool's lock held, and act() would lock the same
  // mutex again.
  void on_timer(long ms) {
    if (ms < 0) {
      timer.cancel();
      return;
    }
    timer.expires_after(std::chrono::milliseconds(ms));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // One step of curl for a socket (or the timer), then the end if it came.
  void act(curl_socket_t fd, int mask) {
    {
      std::lock_guard lock(pool->mu);
      if (closed) return;
      int running = 0;
      curl_multi_socket_action(multi, fd, mask, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE || finished) continue;
        finished = true;
        result = m->data.result;
      }
    }
    if (finished && !signalled) {
      signalled = true;
      done.try_send(boost::system::error_code{});
    }
  }

  // Starts the exchange on the client's connections.
  void start() {
    std::lock_guard lock(pool->mu);
    // Adding the handle makes curl ask for a timeout through timer_cb; that first timer event gets
    // the transfer going.
    curl_multi_add_handle(multi, easy);
  }

  // Can run twice, from run_transfer and again from the destructor: the pointers are nulled, so
  // the second call frees nothing. Watches go first, while their sockets are still open. The easy
  // handle leaves the multi handle before either is freed, and the header list goes last because
  // the easy handle refers to it.
  void close() {
    closed = true;
    timer.cancel();
    while (!watches.empty()) release(watches.begin()->first);
    {
      std::lock_guard lock(pool->mu);
      if (multi && easy) curl_multi_remove_handle(multi, easy);
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
    curl_slist_free_all(headers);
    easy = nullptr;
    multi = nullptr;
    headers = nullptr;
    while (!watches.empty()) release(watches.begin()->first);
  }
};

int socket_cb(CURL*, curl_socket_t fd, int what, void* user, void*) {
  static_cast<Transfer*>(user)->on_socket(fd, what);
  return 0;
}

int timer_cb(CURLM*, long ms, void* user) {
  static_cast<Transfer*>(user)->on_timer(ms);
  return 0;
}

// Returning a count other than len makes curl stop with a write error; the flag set just before
// tells run_transfer why. With a limit of 10 and 8 bytes held, a piece of 2 fits and one of 3 is
// refused whole.
std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->sink) {
    if (t->sink(t->answer.status, std::string_view(data, len))) return len;
    t->sink_stopped = true;
    return 0;
  }
  if (t->answer.body.size() + len > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->answer.body.append(data, len);
  return len;
}

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 1xx one): its headers start afresh.
    t->answer.headers.clear();
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const auto sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the space is at 8, so the three characters from 9 give 404.
    // Without a space, the code read from curl stays.
    if (sp != std::string_view::npos) status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    t->answer.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 999L));
  } else if (line.empty()) {
    // An interim 1xx head ends with a blank line too, but the final answer is still to come.
    if (t->answer.status >= 200) t->headers_done = true;
    if (t->headers_done && t->head_only) {
      t->stopped_at_head = true;
      // Returning 0 ends the transfer early; run_transfer takes stopped_at_head as success despite
      // curl's error code.
      return 0;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->answer.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  }
  return len;
}

bool connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

bool build_failure(CURLcode code) {
  return code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_BAD_FUNCTION_ARGUMENT;
}

// curl_easy_setopt is variadic and does not convert its argument, so V must already be the type
// the option takes: numbers are written 1L, not 1.
template <class V>
bool set(CURL* easy, CURLoption option, V value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// A header value must not break the header block it is sent in.
bool header_line_ok(std::string_view line) {
  return std::none_of(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The client and request are taken by value so that they live in the coroutine's frame for the
// whole exchange; s refers into the client.
asio::awaitable<std::expected<HttpAnswer, HttpFailure>> run_transfer(std::shared_ptr<const HttpClient> client,
                                                                     HttpRequest request,
                                                                     std::vector<std::string> resolve) {
  const HttpSettings& s = client->settings();
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<Transfer>(ex, client->pool());
  t->limit = s.max_answer_bytes;
  t->sink = std::move(request.on_body);
  t->head_only = request.head_only;
  auto fail_build = [&](std::string detail) -> std::expected<HttpAnswer, HttpFailure> {
    t->close();
    return std::unexpected(HttpFailure{HttpStage::Build, std::move(detail)});
  };

  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (t->multi == nullptr || t->easy == nullptr) co_return fail_build("the HTTP layer could not start");
  curl_multi_setopt(t->multi, CURLMOPT_SOCKETFUNCTION, socket_cb);
  curl_multi_setopt(t->multi, CURLMOPT_SOCKETDATA, t.get());
  curl_multi_setopt(t->multi, CURLMOPT_TIMERFUNCTION, timer_cb);
  curl_multi_setopt(t->multi, CURLMOPT_TIMERDATA, t.get());
  // The transfer's multi handle bounds the shared cache it returns to.
  curl_multi_setopt(t->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kPooledConnections));

  for (const auto& h : s.default_headers) t->headers = curl_slist_append(t->headers, h.c_str());
  for (const auto& h : request.headers) {
    if (!header_line_ok(h)) co_return fail_build("a header value is not valid");
    t->headers = curl_slist_append(t->headers, h.c_str());
  }
  // No form content type for a POST without a JSON body, no 100-continue.
  if (!request.body) t->headers = curl_slist_append(t->headers, "Content-Type:");
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_slist* resolve_list = nullptr;
  for (const auto& r : resolve) resolve_list = curl_slist_append(resolve_list, r.c_str());

  CURL* e = t->easy;
  // The chain stops at the first option curl refuses. The empty proxy and "*" keep proxy settings
  // from the environment out, and a redirect comes back as the answer instead of being followed.
  bool ok = set(e, CURLOPT_URL, request.url.c_str()) && set(e, CURLOPT_NOSIGNAL, 1L) &&
            set(e, CURLOPT_ERRORBUFFER, t->errbuf.data()) && set(e, CURLOPT_USERAGENT, s.user_agent.c_str()) &&
            set(e, CURLOPT_HTTPHEADER, t->headers) && set(e, CURLOPT_PROXY, "") && set(e, CURLOPT_NOPROXY, "*") &&
            set(e, CURLOPT_TCP_KEEPALIVE, 1L) && set(e, CURLOPT_TCP_KEEPIDLE, 15L) &&
            set(e, CURLOPT_TCP_KEEPINTVL, 15L) && set(e, CURLOPT_MAXAGE_CONN, 60L) &&
            set(e, CURLOPT_FOLLOWLOCATION, 0L) && set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(e, CURLOPT_SSL_VERIFYPEER, 1L) && set(e, CURLOPT_SSL_VERIFYHOST, 2L) &&
            set(e, CURLOPT_WRITEFUNCTION, write_cb) && set(e, CURLOPT_WRITEDATA, t.get()) &&
            set(e, CURLOPT_HEADERFUNCTION, header_cb) && set(e, CURLOPT_HEADERDATA, t.get());
  if (ok) {
    // Attaching changes the share's own state, which other transfers may be using.
    std::lock_guard lock(t->pool->mu);
    ok = set(e, CURLOPT_SHARE, t->pool->share);
  }
  if (ok && s.ca_file) ok = set(e, CURLOPT_CAINFO, s.ca_file->c_str()) && set(e, CURLOPT_CAPATH, nullptr);
  if (ok && resolve_list) ok = set(e, CURLOPT_RESOLVE, resolve_list);
  if (ok && request.method == HttpMethod::Post) {
    const std::string& body = request.body ? *request.body : std::string();
    // The size is set first: COPYPOSTFIELDS then copies that many bytes, where without it the copy
    // would end at the first zero byte. A POST without a body sends length 0.
    ok = set(e, CURLOPT_POST, 1L) && set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) &&
         set(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  if (ok && (request.method == HttpMethod::Delete || request.method == HttpMethod::Patch)) {
    ok = set(e, CURLOPT_CUSTOMREQUEST, request.method == HttpMethod::Delete ? "DELETE" : "PATCH");
    // A body goes as with a POST; without one nothing is sent after the head.
    if (ok && request.body)
      ok = set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) &&
           set(e, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
  }
  if (!ok) {
    curl_slist_free_all(resolve_list);
    co_return fail_build("the request could not be formed");
  }

  t->start();
  bool cancelled = false;
  try {
    co_await t->done.async_receive(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // Thrown when the waiting coroutine is cancelled. The result may still hold its initial
    // CURLE_OK then, so cancelled has to be tested before the code below.
    cancelled = true;
  }
  const CURLcode code = t->result;
  const bool too_large = t->too_large;
  const bool headers_done = t->headers_done;
  const bool stopped_at_head = t->stopped_at_head;
  const bool sink_stopped = t->sink_stopped;
  std::string detail = t->errbuf[0] != '\0' ? std::string(t->errbuf.data()) : std::string(curl_easy_strerror(code));
  HttpAnswer answer = std::move(t->answer);
  t->close();
  // curl does not copy this list, so it is freed only after close() has ended the easy handle.
  curl_slist_free_all(resolve_list);

  if (cancelled) co_return std::unexpected(HttpFailure{HttpStage::Send, "the request was stopped"});
  if (code == CURLE_OK || stopped_at_head) co_return answer;
  // A refusing sink and the size limit both surface as curl's write error, so their flags are
  // tested before the code is sorted into a stage.
  if (sink_stopped) co_return std::unexpected(HttpFailure{HttpStage::Body, "the answer was refused while it came in"});
  if (too_large)
    co_return std::unexpected(
        HttpFailure{HttpStage::Body, fmt::format("the answer is larger than {} bytes", s.max_answer_bytes)});
  if (build_failure(code)) co_return std::unexpected(HttpFailure{HttpStage::Build, std::move(detail)});
  if (!headers_done && connect_failure(code)) co_return std::unexpected(HttpFailure{HttpStage::Connect, std::move(detail)});
  co_return std::unexpected(HttpFailure{headers_done ? HttpStage::Body : HttpStage::Send, std::move(detail)});
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpSettings settings) {
  init_curl_once();
  if (curl_version_info(CURLVERSION_NOW) == nullptr) return fail("the HTTP layer is not available");
  auto pool = std::make_shared<ConnectionPool>();
  pool->share = curl_share_init();
  if (pool->share == nullptr || curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
    return fail("the HTTP layer could not keep connections");
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(pool)));
}

HttpClient::HttpClient(HttpSettings settings, std::shared_ptr<ConnectionPool> pool)
    : settings_(std::move(settings)), pool_(std::move(pool)) {}

HttpClient::~HttpClient() = default;

asio::awaitable<std::expected<HttpAnswer, HttpFailure>> HttpClient::send(HttpRequest request) {
  std::vector<std::string> resolve;
  if (settings_.resolver) {
    const auto parts = parse_url(request.url);
    // Literal addresses and localhost skip the resolver. A URL that cannot be parsed goes on as
    // well, and run_transfer leaves it to curl to report.
    if (parts && !IpAddr::parse(parts->host) && parts->host != "localhost") {
      auto resolving = settings_.resolver(parts->host);
      auto addrs = co_await std::move(resolving);
      if (!addrs || addrs->empty())
        co_return std::unexpected(HttpFailure{
            HttpStage::Connect, addrs ? "the host name has no addresses" : addrs.error().display()});
      // Builds an entry for CURLOPT_RESOLVE: with port 443, an IPv4 address A and an IPv6 address
      // B it reads "host:443:A,[B]". The port must match the one curl connects to, which is why
      // parse_url fills in the default.
      std::string entry = fmt::format("{}:{}:", parts->host, parts->port);
      for (std::size_t i = 0; i < addrs->size(); ++i) {
        const auto& a = (*addrs)[i];
        entry += (i ? "," : "") + (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string());
      }
      resolve.push_back(std::move(entry));
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // Each request gets its own strand, so its socket, timer and curl handlers do not run at the
  // same time and the Transfer's own fields need no lock.
  auto strand = asio::make_strand(ex);
  auto running = asio::co_spawn(strand, run_transfer(shared_from_this(), std::move(request), std::move(resolve)),
                                asio::use_awaitable);
  co_return co_await std::move(running);
}

}  // namespace qel::control
