/*
 * Writes and reads identity key files and prints the matching public key line. A new key goes from
 * generation through write_key_file, which reports it after write, fsync and close have all
 * succeeded; the reverse path reads a size-limited file, checks its encoding and parses it. Both
 * paths overwrite their text buffer with zeros once it has been used.
 */
#include "qel-client/cli/keys.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qel-client/config/file_read.hpp"
#include "qel-core/fs.hpp"
#include "qel-core/utf8.hpp"

namespace qel::client::cli {
namespace {

// A key file is one line of about 113 bytes; anything far larger is not one.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// Loops because write may take part of the text: if 20 of 45 bytes are taken, the next round
// starts at the remaining 25.
Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted call wrote nothing, so the same remaining text is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(core::io_error_from_errno(errno));
    // A zero return sets no errno and makes no progress; treating it as an I/O error keeps the
    // loop from spinning.
    if (n == 0) return fail(core::io_error(std::make_error_code(std::errc::io_error)));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string public_key_line(const core::Identity& identity) {
  return fmt::format("public_key = \"{}\"", identity.public_key_base64());
}

Result<void> write_key_file(const std::filesystem::path& out, const core::Identity& identity,
                            std::FILE* stdout_stream) {
  // New file only, owner-only from the first byte: an existing key is never
  // overwritten and the secret is never readable by others.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(core::io_error_from_errno(errno).context(fmt::format("creating {}", out.string())));
  std::string line = identity.to_base64() + "\n";
  auto written = write_all(fd, line);
  // fsync runs after a complete write, so the first failure is the one reported.
  if (written && ::fsync(fd) != 0) written = fail(core::io_error_from_errno(errno));
  // Closing happens on failure too, so the descriptor does not leak; its own error counts when
  // nothing failed earlier.
  int closed = ::close(fd);
  if (written && closed != 0) written = fail(core::io_error_from_errno(errno));
  std::fill(line.begin(), line.end(), '\0');
  if (!written) {
    ::unlink(out.c_str());
    return written;
  }
  fmt::print(stdout_stream, "private key: {}\n{}\n", out.string(), public_key_line(identity));
  std::fflush(stdout_stream);
  return {};
}

Result<void> genkey_command(const std::filesystem::path& out, std::FILE* stdout_stream) {
  auto identity = core::Identity::generate();
  if (!identity) return fail(std::move(identity.error()));
  return write_key_file(out, *identity, stdout_stream);
}

Result<void> pubkey_command(const std::filesystem::path& key, std::FILE* stdout_stream) {
  auto reading = fmt::format("reading {}", key.string());
  auto file = read_file_limited(key, kMaxKeyFileBytes);
  if (!file) return fail(std::move(file.error()).context(reading));
  if (!utf8_valid(file->bytes)) return fail(Error("stream did not contain valid UTF-8").context(reading));
  auto identity = core::Identity::from_base64(file->bytes);
  // The buffer is zeroed before the parse result is checked, so a refused key is overwritten as
  // well.
  std::fill(file->bytes.begin(), file->bytes.end(), '\0');
  if (!identity) return fail(std::move(identity.error()).context("invalid private key"));
  fmt::print(stdout_stream, "{}\n", public_key_line(*identity));
  std::fflush(stdout_stream);
  return {};
}

}  // namespace qel::client::cli
