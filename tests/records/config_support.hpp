#pragma once
// Helpers shared by the configuration tests: fixture paths, a valid test
// key, temporary folders and a log recorder.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "log_lines.hpp"
#include "qel-client/config/client_config.hpp"
#include "qel-observe/log_capture.hpp"

namespace qel::client::testing {

// A test-only Ed25519 key: its 83-byte PKCS#8 v2 document in Base64, and
// the public key it holds.
inline constexpr std::string_view kTestKey =
    "MFECAQEwBQYDK2VwBCIEIAII92FVnYR7UQvLgR/ATdurTbePiqXHBviWDwMXpun5gSEAGVEjBujDdjiHilmh5HHZwoRZ6QxSc9eM0QEU/d8WJsA=";
inline constexpr std::string_view kTestPublicKey = "GVEjBujDdjiHilmh5HHZwoRZ6QxSc9eM0QEU/d8WJsA=";
// Base64 of the bytes 1 to 32.
inline constexpr std::string_view kTestPin = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

inline std::filesystem::path config_fixture(std::string_view name) {
  return std::filesystem::path(QEL_TEST_DATA_DIR) / "config" / name;
}

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("qel-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(std::string_view name, std::string_view text, mode_t mode = 0600) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Records every event routed to it on this thread.
class LogRecorder {
 public:
  LogRecorder() : scope_(capture_) {}
  // "warn: <message> name=value ..." for warnings, "other: ..." otherwise.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events())
      out.push_back(::qel::test::log_line(e.level == observe::Level::Warn ? "warn:" : "other:", e));
    return out;
  }
  bool any_contains(std::string_view needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  observe::CaptureDispatcher capture_;
  observe::ScopedDispatcher scope_;
};

// A configuration that passes every check, for tests that break one field.
inline ClientConfig valid_config() {
  ClientConfig c;
  c.interface.address = OneOrMany::one(*IpNetwork::parse("10.7.0.2/32"));
  c.interface.private_key = std::string(kTestKey);
  c.peer.server_name = "node.example.net";
  c.peer.allowed_ips = {*IpNetwork::parse("0.0.0.0/0")};
  return c;
}

}  // namespace qel::client::testing
