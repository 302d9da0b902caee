/*
 * Loads the device's identity key from its folder or, when there is none, makes and stores a new
 * one. load_or_create_identity reads the file if it exists; otherwise it creates the folders,
 * generates a key and hands it to create_file_exclusively, which writes a temporary file and links
 * it into place. The link gives the file its name only once its contents are complete, and it
 * cannot replace an existing key.
 */
#include "qel-control/identity_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "qel-core/fs.hpp"
#include "qel-core/text.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/targets.hpp"

namespace qel::control {

namespace {


std::atomic<std::uint32_t> g_key_temp_counter{0};

// write() may take only part of the bytes, so the loop goes on from done; a call broken off by a
// signal is repeated.
Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::io_error_from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Creates every missing folder of the path with mode 0700; folders that
// exist keep their mode.
Result<void> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path so_far;
  for (const auto& part : folder) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    // Saved before stat() can overwrite errno. A plain file in the way makes mkdir give EEXIST,
    // which is reported as ENOTDIR.
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(core::io_error_from_errno(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(core::io_error_from_errno(errno ? errno : EIO));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(core::io_error_from_errno(EIO));
  std::string text = ss.str();
  if (!utf8_valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

// The temporary file lies in the target's folder because link() cannot cross file systems. For
// "key", process 4711 and counter 0 it is named ".key.4711-0.new".
Result<void> create_file_exclusively(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  auto temp = path.parent_path() / fmt::format(".{}.{}-{}.new", path.filename().string(), ::getpid(),
                                               g_key_temp_counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(core::io_error_from_errno(errno));
  auto abandon = [&](int err) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(core::io_error_from_errno(err));
  };
  // open() applies the umask to its mode and fchmod() does not, so the file gets exactly the mode
  // asked for.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon(errno);
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    ::unlink(temp.c_str());
    return w;
  }
  // The contents are synced before the name exists, so a crash should not leave the target with
  // half a key.
  if (::fsync(fd) != 0) return abandon(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon(errno);
  // link() fails when the target exists, so a key written meanwhile by
  // another process stays as it is.
  if (::link(temp.c_str(), path.c_str()) != 0) return abandon(errno);
  ::unlink(temp.c_str());
  // Syncs the folder so that the new name lasts through a crash; a failure here is not reported,
  // as the file is already in place.
  auto folder = path.parent_path();
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<core::Identity> load_or_create_identity(const std::filesystem::path& folder) {
  auto path = folder / kIdentityFileName;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    auto text = read_text(path);
    if (!text) return std::unexpected(std::move(text.error()).context("reading " + path.string()));
    // A file that does not decode is an error and is left as it is; the device does not silently
    // get a new key.
    auto id = core::Identity::from_base64(*text);
    if (!id) return std::unexpected(std::move(id.error()).context(path.string() + " is not a valid identity key"));
    return id;
  }

  if (auto made = create_private_folders(folder); !made)
    return std::unexpected(std::move(made.error()).context("creating " + folder.string()));

  observe::log_warn(observe::kSystemTarget, {observe::Field{"path", path.string()}},
                    "making a new random device identity: it is lost with the file");
  auto id = core::Identity::generate();
  if (!id) return std::unexpected(std::move(id.error()));
  std::string line = id->to_base64() + "\n";
  auto created = create_file_exclusively(path, line, core::kSecretFileMode);
  std::fill(line.begin(), line.end(), '\0');
  if (!created) return std::unexpected(std::move(created.error()).context("creating " + path.string()));
  observe::log_info(observe::kSystemTarget,
                    {observe::Field{"path", path.string()}, observe::Field{"public_key", id->public_key_base64()},
                     observe::Field{"source", "random"}},
                    "device identity created");
  // Reached only once the key is on file, so a caller never holds a new identity that was not
  // stored.
  return id;
}

}  // namespace qel::control
