/*
 * Seals secrets under a key file and opens them again. protect_and_write takes the whole path: it
 * finds or makes the key, encrypts with seal_text and replaces the target file atomically.
 * unseal_text is the reverse of seal_text, so the two must agree on prefix, blob layout and
 * associated text. Both use an Aead for a single operation and check ok() before touching its
 * handle.
 */
#include "qel-control/sealed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "qel-core/base64.hpp"
#include "qel-core/fs.hpp"
#include "qel-core/identity.hpp"

namespace qel::control {

namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// Binds a blob to its use, so a blob sealed for something else never opens here.
constexpr std::string_view kAssociated = "qel-client sealed secret v1";

// Owns one cipher handle. It is released only if its setup succeeded, and copying is off because
// two owners would release it twice.
class Aead {
 public:
  explicit Aead(const SealKey& key) {
    gnutls_datum_t k{const_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
    ok_ = gnutls_aead_cipher_init(&h_, GNUTLS_CIPHER_AES_256_GCM, &k) == 0;
  }
  ~Aead() {
    if (ok_) gnutls_aead_cipher_deinit(h_);
  }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  bool ok() const { return ok_; }
  gnutls_aead_cipher_hd_t get() const { return h_; }

 private:
  gnutls_aead_cipher_hd_t h_{};
  bool ok_ = false;
};

// Checks the open descriptor rather than the path, so the file checked is the file read even if
// the name is replaced in between.
Result<SealKey> read_key(int fd, const std::filesystem::path& key_file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(core::io_error_from_errno(errno).context(fmt::format("reading {}", key_file.string())));
  // The mask 077 covers the group and other bits: 0600 and 0400 pass, 0640 leaves 040 and is
  // refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("{} must be a file that only its owner can read", key_file.string()));
  SealKey key{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal, so it repeats
  // until the key is full, the file ends or an error occurs.
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // One more read has to meet the end of the file, so 31 bytes and 33 bytes are both refused.
  char extra = 0;
  if (got != key.size() || ::read(fd, &extra, 1) != 0) return fail(fmt::format("{} is not a key", key_file.string()));
  return key;
}

}  // namespace

Result<SealKey> load_seal_key(const std::filesystem::path& key_file) {
  // O_NOFOLLOW makes the open fail if the key file's name is itself a symbolic link, and O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(core::io_error_from_errno(errno).context(fmt::format("reading {}", key_file.string())));
  auto key = read_key(fd, key_file);
  ::close(fd);
  return key;
}

Result<SealKey> load_or_create_seal_key(const std::filesystem::path& key_file) {
  auto existing = load_seal_key(key_file);
  if (existing) return existing;
  std::error_code ec;
  // A key file that is present but was refused is left alone and its error returned; a new key
  // could not open what the old one sealed. symlink_status does not follow links, so a dangling
  // link counts as present.
  if (std::filesystem::exists(std::filesystem::symlink_status(key_file, ec))) return existing;
  std::filesystem::create_directories(key_file.parent_path(), ec);
  SealKey key{};
  if (auto r = core::random_bytes(key); !r) return std::unexpected(r.error());
  // Written in full under a temporary name and linked into place, which
  // fails when another process created the key meanwhile: that key wins.
  auto temp = key_file;
  // The process id keeps two processes from writing the same temporary file.
  temp += fmt::format(".{}.new", ::getpid());
  if (auto w = core::write_file_atomically(temp, std::span<const std::uint8_t>(key)); !w) return std::unexpected(w.error());
  const int linked = ::link(temp.c_str(), key_file.c_str());
  // Saved at once, because removing the temporary file may change errno.
  const int err = errno;
  std::filesystem::remove(temp, ec);
  if (linked != 0 && err != EEXIST)
    return fail(core::io_error_from_errno(err).context(fmt::format("creating {}", key_file.string())));
  // The key made here is dropped, and the other process's key goes through the usual checks.
  if (linked != 0) return load_seal_key(key_file);
  return key;
}

Result<std::string> seal_text(const SealKey& key, std::string_view secret) {
  Aead aead(key);
  if (!aead.ok()) return fail("the secret could not be sealed");
  // A 5-byte secret gives a blob of 12 + 5 + 16 = 33 bytes, and out_len starts as the 21 bytes of
  // room after the nonce.
  std::vector<std::uint8_t> blob(kNonceLen + secret.size() + kTagLen);
  // GCM must not meet the same nonce twice under one key, so each call draws a new one.
  if (auto r = core::random_bytes(std::span(blob).first(kNonceLen)); !r) return std::unexpected(r.error());
  std::size_t out_len = blob.size() - kNonceLen;
  if (gnutls_aead_cipher_encrypt(aead.get(), blob.data(), kNonceLen, kAssociated.data(), kAssociated.size(), kTagLen,
                                 secret.data(), secret.size(), blob.data() + kNonceLen, &out_len) != 0 ||
      out_len != secret.size() + kTagLen)
    return fail("the secret could not be sealed");
  return std::string(kSealedPrefix) + base64_encode(blob);
}

std::optional<std::string> unseal_text(const SealKey& key, std::string_view stored) {
  if (!stored.starts_with(kSealedPrefix)) return std::nullopt;
  const auto blob = base64_decode(stored.substr(kSealedPrefix.size()));
  // 28 bytes is the least a blob can have, which is an empty secret; the check also keeps the
  // subtraction below from wrapping.
  if (!blob || blob->size() < kNonceLen + kTagLen) return std::nullopt;
  Aead aead(key);
  if (!aead.ok()) return std::nullopt;
  std::string plain(blob->size() - kNonceLen - kTagLen, '\0');
  std::size_t out_len = plain.size();
  // A wrong key, a changed byte or a different associated text all fail the tag check and give
  // none.
  if (gnutls_aead_cipher_decrypt(aead.get(), blob->data(), kNonceLen, kAssociated.data(), kAssociated.size(), kTagLen,
                                 blob->data() + kNonceLen, blob->size() - kNonceLen, plain.data(), &out_len) != 0)
    return std::nullopt;
  plain.resize(out_len);
  return plain;
}

Result<void> protect_and_write(const std::filesystem::path& path, const std::filesystem::path& key_file,
                               std::string_view bytes) {
  auto key = load_or_create_seal_key(key_file);
  if (!key) return std::unexpected(key.error());
  auto text = seal_text(*key, bytes);
  if (!text) return std::unexpected(text.error());
  return core::write_file_atomically(path, std::string_view(*text));
}

}  // namespace qel::control
