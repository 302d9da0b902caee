// The platform-neutral folder builds for every system: nothing in it may
// reach into a backend's folder or a Linux kernel header.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;

TEST(PlatformLayering, NeutralFolderIncludesNoBackend) {
  const fs::path platform = fs::path(QEL_TEST_DATA_DIR) / ".." / ".." / "src" / "qel-platform";
  ASSERT_TRUE(fs::is_directory(platform)) << platform;
  // The Windows command texts are built and tested on every system too.
  for (const auto& [neutral, least] : {std::pair{platform, 6u}, std::pair{platform / "windows_commands", 4u}}) {
    SCOPED_TRACE(neutral.string());
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(neutral)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        if (!line.starts_with("#include")) continue;
        EXPECT_EQ(line.find("qel-platform/linux/"), std::string::npos) << entry.path().filename() << ":" << number;
        EXPECT_EQ(line.find("<linux/"), std::string::npos) << entry.path().filename() << ":" << number;
      }
    }
    EXPECT_GE(files, least);
  }
}

}  // namespace
