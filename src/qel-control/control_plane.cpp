/*
 * Holds what an account needs to talk to the control plane and sends its requests. Opening checks
 * the addresses, builds the HTTP client, then loads the stored session token and the channel name.
 * Later calls share the object: the client is replaced under one lock when the route generation
 * has changed, and the token is read and replaced under another. Token changes go to the file
 * before memory, and the account requests at the end hand this object to the shared request code.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-control/control_plane.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "qel-control/addresses.hpp"
#include "qel-control/http_client.hpp"
#include "qel-control/name_resolver.hpp"
#include "qel-control/request.hpp"
#include "qel-control/sealed_file.hpp"
#include "qel-records/json/codec.hpp"
#include "qel-control/route_generation.hpp"
#include "qel-core/text.hpp"
#include "qel-core/utf8.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/targets.hpp"

namespace qel::control {

namespace {


// None means the file could not be opened or read; an empty file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  return std::move(s).str();
}

std::filesystem::path program_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// Used both at opening and by renew_client, so a rebuilt client keeps the same headers,
// certificate file and size limit.
Result<std::shared_ptr<HttpClient>> build_http_client(const ControlOptions& options) {
  HttpSettings s;
  s.user_agent = fmt::format("qel-client/{}", kClientVersion);
  s.default_headers = {fmt::format("x-qel-version: {}", kClientVersion)};
  s.ca_file = options.ca_file;
  s.max_answer_bytes = options.max_answer_bytes;
  s.resolver = control_resolver();
  return HttpClient::build(std::move(s));
}

std::filesystem::path key_file_of(const std::filesystem::path& folder) { return folder / kSealKeyFileName; }

}  // namespace

// " Beta-2\n" gives "beta-2", while "beta 2" gives none because of the inner space. One bad
// character rejects the whole name rather than being dropped.
std::optional<std::string> read_text_trimmed(const std::filesystem::path& path) {
  const auto text = read_file(path);
  if (!text || !utf8_valid(*text)) return std::nullopt;
  std::string name(trim_unicode(*text));
  if (name.empty() || name.size() > 32) return std::nullopt;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return std::nullopt;
  }
  return name;
}

// session_file_ is built from the member folder_, as the parameter has been moved from by then;
// folder_ must stay declared before it.
ControlPlane::ControlPlane(std::vector<std::string> addresses, core::Identity identity, std::filesystem::path folder,
                           ControlOptions options, std::shared_ptr<HttpClient> client)
    : addresses_(std::move(addresses)),
      identity_(std::move(identity)),
      folder_(std::move(folder)),
      session_file_(folder_ / "session.txt"),
      options_(std::move(options)),
      client_(std::move(client)) {}

ControlPlane::~ControlPlane() = default;

Result<std::shared_ptr<ControlPlane>> ControlPlane::open(std::string_view address_text, core::Identity identity,
                                                         const std::filesystem::path& folder, ControlOptions options) {
  auto addresses = parse_control_addresses(address_text);
  if (addresses.empty()) return fail("the control plane address must be https:// (http:// only for localhost)");
  // Read before the client is built. If the routes change during the build, the recorded number is
  // already old and the next renew_client builds a new client.
  const std::uint64_t generation = route_generation();
  auto client = build_http_client(options);
  if (!client) return std::unexpected(client.error());
  std::shared_ptr<ControlPlane> cp(
      new ControlPlane(std::move(addresses), std::move(identity), folder, std::move(options), std::move(*client)));
  cp->client_generation_ = generation;

  // A missing or unreadable file is not an error: the object simply opens without a session.
  if (const auto stored = read_file(cp->session_file_)) {
    const std::string_view text = trim_ascii(*stored);
    if (text.starts_with(kSealedPrefix)) {
      // Anything that does not open (other key, damage) is no token, silently.
      if (auto key = load_seal_key(key_file_of(folder)))
        if (auto token = unseal_text(*key, text); token && !token->empty() && utf8_valid(*token))
          cp->session_ = std::move(*token);
    } else if (!text.empty()) {
      // The older plain form: used, and sealed at once.
      cp->session_ = std::string(text);
      (void)protect_and_write(cp->session_file_, key_file_of(folder), text);
    }
  }
  // The program's folder wins; the account folder is asked only when the first file is missing or
  // holds no valid name.
  const auto beside = cp->options_.program_dir.empty() ? program_dir() : cp->options_.program_dir;
  cp->channel_ = read_text_trimmed(beside / "channel.txt");
  if (!cp->channel_) cp->channel_ = read_text_trimmed(folder / "channel.txt");
  return cp;
}

std::vector<std::string> ControlPlane::addresses_in_order() const {
  // The remainder keeps any stored index in range, and open() guarantees at least one address, so
  // it never divides by zero. With three addresses and index 2 the order is 2, 0, 1.
  const std::size_t first = address_in_use() % addresses_.size();
  std::vector<std::string> out{addresses_[first]};
  for (std::size_t i = 0; i < addresses_.size(); ++i)
    if (i != first) out.push_back(addresses_[i]);
  return out;
}

// The rebuild happens under the lock, so attempts arriving together wait for it instead of each
// building a client. If it fails, the old client is returned and the old generation stays, which
// makes the next call try again. Requests still holding the previous client keep it alive through
// their shared pointer.
std::shared_ptr<HttpClient> ControlPlane::renew_client() {
  const std::uint64_t generation = route_generation();
  std::lock_guard lock(client_mu_);
  if (generation != client_generation_) {
    if (auto fresh = build_http_client(options_)) {
      client_ = std::move(*fresh);
      client_generation_ = generation;
    } else {
      observe::log_warn(observe::kAccountTarget, {observe::Field{"error", fresh.error().display()}}, "could not renew the HTTP client");
    }
  }
  return client_;
}

// Returns a copy, so the caller can use the token after the lock is released.
std::optional<std::string> ControlPlane::session() const {
  std::lock_guard lock(session_mu_);
  return session_;
}

bool ControlPlane::has_session() const {
  std::lock_guard lock(session_mu_);
  return session_.has_value();
}

void ControlPlane::store_session(std::optional<std::string> token) {
  // Persisted first, outside the session lock; failures leave the file as
  // it was and are not reported (the token in memory still changes).
  if (token) {
    (void)protect_and_write(session_file_, key_file_of(folder_), *token);
  } else {
    std::error_code ec;
    std::filesystem::remove(session_file_, ec);
  }
  // Taken only for the swap, so readers of the token do not wait for the disk.
  std::lock_guard lock(session_mu_);
  session_ = std::move(token);
}

// Comparing first avoids sealing and rewriting the file each time the same token is handed in.
// session() has released its lock before store_session takes it, which matters because the mutex
// is not recursive.
void ControlPlane::adopt_session(std::string_view text) {
  const std::string_view token = trim_unicode(text);
  if (token.empty()) return;
  if (session() == std::optional<std::string>(std::string(token))) return;
  store_session(std::string(token));
}

boost::asio::awaitable<Result<records::Me>> ControlPlane::get_me() {
  return control_request<records::Me>(*this, HttpMethod::Get, "/me");
}

// The id goes through the JSON writer, which supplies the quotes and escapes, so special
// characters in it cannot break the body.
boost::asio::awaitable<Result<records::Admission>> ControlPlane::connect(std::string node_id) {
  std::string body = "{\"node_id\":";
  records::json::write_string(body, node_id);
  body += '}';
  return control_request<records::Admission>(*this, HttpMethod::Post, "/connect", std::move(body));
}

boost::asio::awaitable<Result<void>> ControlPlane::disconnect() {
  return control_request_any(*this, HttpMethod::Post, "/disconnect");
}

}  // namespace qel::control
