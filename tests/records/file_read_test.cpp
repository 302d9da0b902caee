// Whole-file reads refuse what is not a regular file, without blocking on it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "qel-client/config/file_read.hpp"
#include "qel-client/config/load.hpp"

namespace qel::client {
namespace {

namespace fs = std::filesystem;

// Gives a test an empty folder of its own. The process id in the name keeps test programs running
// side by side apart, while tests within one process reuse the same path one after the other.
class FileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel-file-read-" + std::to_string(::getpid()));
    // Leftovers of a crashed run with the same process id must go first, since mkfifo and bind
    // both fail when their path already exists.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A plain open of a FIFO for reading waits until someone opens the other end, and nobody does
// here. The reader therefore has to find out what the path is without that wait.
TEST_F(FileRead, FifoWithoutWriterIsRefusedAtOnce) {
  const fs::path fifo = dir_ / "qel.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read runs on its own thread so that a blocked open shows up as a timeout and not as a hung
  // test program.
  auto pending = std::async(std::launch::async, [&] { return read_file_limited(fifo, 1024); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the blocked open return so the test can end.
    const int w = ::open(fifo.c_str(), O_WRONLY);
    // Returning early is not enough: the future from std::async waits for its thread when
    // destroyed. Opening the write end frees the reader, and closing it again gives the reader end
    // of file.
    if (w >= 0) ::close(w);
    pending.wait();
    FAIL() << "reading a FIFO blocked";
  }
  auto r = pending.get();
  ASSERT_FALSE(r);
  // The message and the stage are separate parts of the error. The stage is its typed root, and a
  // refused file type counts as Open although no system call has to fail for it.
  EXPECT_EQ(r.error().display(), "not a regular file");
  ASSERT_TRUE(r.error().root_as<FileReadStage>());
  EXPECT_EQ(*r.error().root_as<FileReadStage>(), FileReadStage::Open);

  // The configuration loader names the file it could not read.
  auto config = load_client_config(fifo);
  // The loader puts the path in front of the same message, which also shows that it refuses the
  // FIFO instead of waiting on it.
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().display(), "reading " + fifo.string() + ": not a regular file");
}

TEST_F(FileRead, OnlyRegularFilesAreRead) {
  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "hello";
  ::chmod(plain.c_str(), 0600);
  auto ok = read_file_limited(plain, 1024);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->bytes, "hello");
  // The file has mode 0600, so group and others have no access and the flag stays false.
  EXPECT_FALSE(ok->shared_with_others);

  const fs::path sock = dir_ / "sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding is what creates the socket's entry in the folder; nothing has to listen on it for the
  // open to fail.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The stage tells how far the read came. A directory can be opened for reading, and it is the
  // read that fails, hence Read with the system's text; the other paths are turned down at Open.
  struct Case {
    fs::path path;
    FileReadStage stage;
    std::string text;
  } cases[] = {
      {"/dev/null", FileReadStage::Open, "not a regular file"},  // a device reads as empty, but is no file
      {"/dev/zero", FileReadStage::Open, "not a regular file"},  // would read up to the limit
      {sock, FileReadStage::Open, "No such device or address"},  // a socket cannot be opened
      {dir_, FileReadStage::Read, "Is a directory"},
      {dir_ / "missing", FileReadStage::Open, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = read_file_limited(c.path, 1024);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().display(), c.text) << c.path;
    ASSERT_TRUE(r.error().root_as<FileReadStage>()) << c.path;
    EXPECT_EQ(*r.error().root_as<FileReadStage>(), c.stage) << c.path;
  }
  ::close(s);
}

}  // namespace
}  // namespace qel::client
