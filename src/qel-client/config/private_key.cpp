// The device key named by the configuration. The key text is a secret: it
// is never logged and never part of an error text.

#include <string>

#include <fmt/format.h>

#include "qel-client/config/file_read.hpp"
#include "qel-client/config/load.hpp"
#include "qel-core/utf8.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/targets.hpp"

namespace qel::client {
namespace {

// A key text is 112 characters; a file far larger is not a key file.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// Wipes the key text once it has been turned into an identity.
struct WipedText {
  std::string text;
  ~WipedText() { ::explicit_bzero(text.data(), text.size()); }
};

}  // namespace

Result<core::Identity> load_private_key(const ClientConfig& config) {
  const auto& in = config.interface;
  WipedText key;
  if (in.private_key) {
    key.text = *in.private_key;
  } else if (in.private_key_file) {
    const std::string path = in.private_key_file->string();
    auto file = read_file_limited(*in.private_key_file, kMaxKeyFileBytes);
    if (!file) return std::unexpected(std::move(file.error()).context(fmt::format("reading private key {}", path)));
    key.text = std::move(file->bytes);
    if (!utf8_valid(key.text))
      return fail(Error("the file is not valid UTF-8").context(fmt::format("reading private key {}", path)));
    // Warned, not refused: the key still works, and refusing would stop
    // runs that worked before over a file mode.
    if (file->shared_with_others)
      observe::log_warn(observe::kConfigTarget,
                        "the private key file {} can be read by other users; restrict it to its owner (chmod 600)",
                        path);
  } else {
    return fail("no private key configured");
  }
  auto identity = core::Identity::from_base64(key.text);
  if (!identity) return std::unexpected(std::move(identity.error()).context("invalid private key"));
  return std::move(*identity);
}

}  // namespace qel::client
