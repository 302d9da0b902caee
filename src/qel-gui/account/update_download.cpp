/*
 * Downloads an update, proves it and only then gives it its final name. download_update_task
 * prepares the private folder and passes it to download_update, which streams the installer
 * through get_following into a Sink that writes and hashes each piece. The SHA-256 is compared
 * first, then the detached signature is fetched and checked against the bytes read back from disk,
 * and a rename publishes the file. That order matters: until the rename the data exists only under
 * a ".part" name. Failures travel as text in the outcome and reach the window as one
 * UpdateDownloaded event.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-gui/account/update_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "qel-control/control_plane.hpp"
#include "qel-control/http_client.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/base64.hpp"
#include "qel-core/identity.hpp"
#include "qel-core/ip.hpp"
#include "qel-core/text.hpp"

#ifndef QEL_PUBLISHER_KEY
#define QEL_PUBLISHER_KEY ""
#endif

namespace qel::gui {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoFile = "the download address names no file";
constexpr std::string_view kTooLarge = "the update is larger than expected";
constexpr std::string_view kDamaged = "the downloaded update is damaged (its checksum does not match)";
constexpr std::string_view kNotSigned = "the update is not signed by the publisher; it was not installed";

using DownloadOutcome = std::expected<std::string, std::string>;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The release's digest may carry spaces around it or upper-case letters, so both are evened out
// here. The length test comes first because the loop indexes both strings by the length of the
// first.
bool same_digest(std::string_view got, std::string_view want) {
  want = trim_ascii(want);
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(got[i]) != lower(want[i])) return false;
  }
  return true;
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// A redirect target: absolute, or a path on the same scheme and host.
std::optional<std::string> redirect_target(const std::string& from, std::string_view location) {
  location = trim_ascii(location);
  if (location.starts_with("https://") || location.starts_with("http://")) return std::string(location);
  // A target starting with "//" names another host without a scheme and is refused, as are
  // relative paths such as "next/file".
  if (!location.starts_with("/") || location.starts_with("//")) return std::nullopt;
  const auto scheme_end = from.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const auto host_end = from.find_first_of("/?#", scheme_end + 3);
  return from.substr(0, host_end) + std::string(location);
}

// The download's state as its body comes in.
struct Sink {
  std::filesystem::path partial;
  std::size_t limit = 0;
  int fd = -1;
  gnutls_hash_hd_t hash = nullptr;
  std::size_t total = 0;
  // Set when opening the file or taking a piece fails. download_update reads it before the fetch's
  // own result, since it names the real cause.
  std::optional<std::string> failure;

  // Covers the ways out that never reach a completed finish(), which resets both handles. The
  // partial file stays on disk; the next try truncates it.
  ~Sink() {
    if (fd >= 0) ::close(fd);
    if (hash) {
      std::array<std::uint8_t, 32> ignored{};
      gnutls_hash_deinit(hash, ignored.data());
    }
  }
  // Creates the partial file, replacing one left by an earlier try.
  bool open() {
    // Opening waits for the first piece, so a try that fails before any file data touches nothing
    // on disk. Later calls return here.
    if (fd >= 0) return true;
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, instead of writing through
    // it.
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      failure = fmt::format("creating {}: {}", partial.string(), errno_text(errno));
      return false;
    }
    if (gnutls_hash_init(&hash, GNUTLS_DIG_SHA256) < 0) {
      hash = nullptr;
      failure = "the digest could not be started";
      return false;
    }
    return true;
  }
  // Takes one piece of the body; false means stop, with the reason in failure. The size is checked
  // before anything is written, so the file never grows beyond limit; a body of exactly limit
  // bytes passes.
  bool piece(std::string_view data) {
    if (!open()) return false;
    total += data.size();
    if (total > limit) {
      failure = std::string(kTooLarge);
      return false;
    }
    // Must come before the write loop, which consumes data as it goes.
    gnutls_hash(hash, data.data(), data.size());
    while (!data.empty()) {
      const auto n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = errno_text(errno);
        return false;
      }
      // write may take only part of the piece; the rest goes round again.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Synced and closed; the digest as lower-case hex.
  std::expected<std::string, std::string> finish() {
    // An empty body never opened the file, so it is created here and the digest is that of no
    // data. Call finish() once, after the last piece: with fd back at -1, another open() would
    // truncate the finished file.
    if (!open()) return std::unexpected(*failure);
    // A delayed write error can surface here, before the digest is handed out.
    if (::fsync(fd) != 0) return std::unexpected(errno_text(errno));
    ::close(fd);
    fd = -1;
    std::array<std::uint8_t, 32> digest{};
    gnutls_hash_deinit(hash, digest.data());
    hash = nullptr;
    return hex(digest);
  }
};

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// GET with redirects, each hop checked; the final answer or a text. The
// limit is for the whole exchange, redirects included, so a chain of slow
// hops cannot stretch it.
asio::awaitable<std::expected<control::HttpAnswer, std::string>> get_following(control::ControlPlane& control,
                                                                               std::string url, bool allow_http,
                                                                               core::Clock::Duration limit,
                                                                               control::BodySink sink) {
  core::Clock& clock = *control.options().clock;
  // One deadline for all hops: with 900 seconds in total and 300 spent on the first hop, the
  // second gets at most 600.
  const auto deadline = clock.now() + limit;
  for (int hop = 0;; ++hop) {
    // Checked again for each redirect target, so an https address cannot lead on to plain http
    // unless loopback http is allowed and the host is loopback.
    if (!update_url_allowed(url, allow_http)) co_return std::unexpected("the address is not an https address");
    control::HttpRequest request;
    request.url = url;
    // Bodies of redirects and refusals are not the file.
    if (sink)
      request.on_body = [sink](std::uint16_t status, std::string_view piece) {
        return status >= 200 && status < 300 ? sink(status, piece) : true;
      };
    const auto left = deadline - clock.now();
    if (left <= core::Clock::Duration::zero()) co_return std::unexpected("the request timed out");
    auto client = control.renew_client();
    auto sending = core::with_timeout(clock, left, client->send(std::move(request)));
    auto sent = co_await std::move(sending);
    // Two layers: the outer one is empty when time ran out, the inner one carries the request's
    // own error.
    if (!sent) co_return std::unexpected("the request timed out");
    if (!*sent) co_return std::unexpected(sent->error().detail);
    control::HttpAnswer answer = std::move(**sent);
    if (is_redirect(answer.status)) {
      const std::string* location = answer.header("location");
      std::optional<std::string> next = location ? redirect_target(url, *location) : std::nullopt;
      if (!next) co_return std::unexpected(fmt::format("HTTP {} without a usable address", answer.status));
      // hop counts from 0, so with kMaxRedirects at 10 nine redirects are followed and the tenth,
      // answering the tenth request, ends the download.
      if (hop + 1 >= kMaxRedirects) co_return std::unexpected("too many redirects");
      // The next relative redirect is resolved against this new address, not the first one.
      url = std::move(*next);
      continue;
    }
    if (answer.status >= 400 && answer.status <= 599) co_return std::unexpected(fmt::format("HTTP {}", answer.status));
    co_return answer;
  }
}

}  // namespace

// Anything that does not decode to exactly 32 bytes counts as no key, and verify_release_signature
// then refuses every update.
std::optional<PublisherKey> built_in_publisher_key() {
  auto bytes = base64_decode(QEL_PUBLISHER_KEY);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublisherKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool usable_publisher_key(const PublisherKey& key) {
  // Encodings of the points of small order, sign bit cleared (the forms
  // with y = p and y = p + 1 included).
  static constexpr std::array<std::string_view, 7> kSmallOrder{
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  PublisherKey masked = key;
  // The top bit of the last byte is the sign of x. Clearing it lets one row match both signs: a
  // last byte of ff becomes 7f, as in the second row.
  masked[31] &= 0x7f;
  const std::string text = hex(masked);
  for (auto bad : kSmallOrder)
    if (text == bad) return false;
  return true;
}

std::string release_signature_url(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  if (cut == std::string_view::npos) return fmt::format("{}.sig", url);
  return fmt::format("{}.sig{}", url.substr(0, cut), url.substr(cut));
}

bool verify_release_signature(std::span<const std::uint8_t> bytes, std::string_view signature,
                              const std::optional<PublisherKey>& key) {
  if (!key || !usable_publisher_key(*key)) return false;
  auto sig = base64_decode(trim_ascii(signature));
  // The length must be proven before the fixed-size span below is built, which takes the pointer
  // on faith.
  if (!sig || sig->size() != core::kSignatureLen) return false;
  return core::verify_signature(std::span<const std::uint8_t, 32>(*key), bytes,
                                std::span<const std::uint8_t, core::kSignatureLen>(sig->data(), core::kSignatureLen));
}

std::optional<std::string> update_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  if (slash != std::string_view::npos) url.remove_prefix(slash + 1);
  std::string name;
  for (char c : url)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      name.push_back(c);
  // Also true for an empty name. "." and ".." would point at the folder itself or its parent.
  // Percent escapes are not decoded: "my%20app.bin" becomes "my20app.bin".
  if (name.find_first_not_of('.') == std::string::npos) return std::nullopt;
  return name;
}

bool update_url_allowed(std::string_view url, bool allow_loopback_http) {
  const auto parts = control::parse_url(std::string(url));
  if (!parts || parts->has_user_info) return false;
  if (parts->scheme == "https") return true;
  if (parts->scheme != "http" || !allow_loopback_http) return false;
  if (parts->host == "localhost") return true;
  // Apart from "localhost" the host must be a literal loopback address; names are not resolved.
  const auto ip = IpAddr::parse(parts->host);
  return ip && ip->is_loopback();
}

Result<std::filesystem::path> private_update_folder(const std::filesystem::path& temp_root) {
  const auto folder = temp_root / fmt::format("QEL-update-{}", ::geteuid());
  // An existing folder is fine at this point, because the checks below apply to old and new ones
  // alike.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("creating {}: {}", folder.string(), errno_text(errno)));
  struct stat st{};
  // lstat looks at the entry itself; stat would follow a symbolic link and describe its target.
  if (::lstat(folder.c_str(), &st) != 0)
    return fail(fmt::format("creating {}: {}", folder.string(), errno_text(errno)));
  // Any group or other bit refuses the folder: 0750 & 077 leaves 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("creating {}: the folder is not private to this user", folder.string()));
  return folder;
}

asio::awaitable<DownloadOutcome> download_update(control::ControlPlane& control, Release release,
                                                 std::filesystem::path folder, UpdateOptions options) {
  const auto name = update_file_name(release.url);
  if (!name) co_return std::unexpected(std::string(kNoFile));
  const auto installer = folder / *name;
  // Shared with the callback, which is copied into each hop's request, so the Sink lives as long
  // as any copy does.
  auto sink = std::make_shared<Sink>();
  // In the same folder as the installer, so the final rename stays within one file system.
  sink->partial = folder / fmt::format("{}.part", *name);
  sink->limit = options.max_bytes;

  auto fetching = get_following(control, release.url, options.allow_loopback_http, kInstallerTimeLimit,
                                [sink](std::uint16_t, std::string_view piece) { return sink->piece(piece); });
  auto fetched = co_await std::move(fetching);
  if (sink->failure) co_return std::unexpected(*sink->failure);
  if (!fetched) co_return std::unexpected(fmt::format("downloading the update: {}", fetched.error()));
  auto digest = sink->finish();
  if (!digest) co_return std::unexpected(digest.error());
  if (!same_digest(*digest, release.sha256)) {
    remove_quietly(sink->partial);
    co_return std::unexpected(std::string(kDamaged));
  }

  // Asked for only once the digest matches, with its own shorter time limit. No sink is passed, so
  // the text arrives in the answer's body.
  auto signing = get_following(control, release_signature_url(release.url), options.allow_loopback_http,
                               kSignatureTimeLimit, {});
  auto signature = co_await std::move(signing);
  if (!signature) {
    remove_quietly(sink->partial);
    co_return std::unexpected(fmt::format("downloading the update's signature: {}", signature.error()));
  }
  // The signature is checked over what is on disk, the very file to be renamed, which needs
  // finish() to have closed it. The whole installer is held in memory here, up to max_bytes.
  std::ifstream in(sink->partial, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) co_return std::unexpected(errno_text(errno));
  if (!verify_release_signature(bytes, signature->body, options.publisher_key)) {
    remove_quietly(sink->partial);
    co_return std::unexpected(std::string(kNotSigned));
  }
  remove_quietly(installer);
  std::error_code ec;
  std::filesystem::rename(sink->partial, installer, ec);
  if (ec) co_return std::unexpected(ec.message());
  co_return installer.string();
}

asio::awaitable<void> download_update_task(AccountTaskContext ctx, Release release, std::filesystem::path temp_root,
                                           UpdateOptions options) {
  auto folder = private_update_folder(temp_root);
  if (!folder) {
    finish_task(ctx, event::UpdateDownloaded{std::unexpected(folder.error().display())});
    co_return;
  }
  auto downloading = download_update(*ctx.control, std::move(release), std::move(*folder), std::move(options));
  auto outcome = co_await std::move(downloading);
  finish_task(ctx, event::UpdateDownloaded{std::move(outcome)});
}

}  // namespace qel::gui
