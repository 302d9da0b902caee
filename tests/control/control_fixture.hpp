/*
 * Gives a test a client that shares nothing with other tests: open_control makes a fresh identity
 * and keeps the client's program directory inside the caller's folder. It records a test failure
 * and returns null when opening fails. Declare the Folder before the client, so that the client
 * goes first and its files are removed after it.
 */
#pragma once
// Shared pieces of the control-plane tests: a private folder, a device
// identity and a client opened on given addresses.

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel-control/control_plane.hpp"
#include "qel-core/identity.hpp"

namespace qel::control::test {

class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / fmt::format("qel-control-{}-{:x}", ::getpid(), rd());
    std::filesystem::create_directories(path_);
  }
  ~Folder() {
    // With the error_code overload a failed removal is ignored instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline core::Identity identity() {
  auto id = core::Identity::generate();
  EXPECT_TRUE(id.has_value());
  return std::move(*id);
}

inline std::shared_ptr<ControlPlane> open_control(const std::string& addresses, const std::filesystem::path& folder,
                                                  ControlOptions options = {}) {
  options.program_dir = folder / "program";
  auto cp = ControlPlane::open(addresses, identity(), folder, std::move(options));
  EXPECT_TRUE(cp.has_value()) << (cp ? "" : cp.error().display());
  return cp ? *cp : nullptr;
}

}  // namespace qel::control::test
