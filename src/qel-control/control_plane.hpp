#pragma once
// The control-plane client of one account folder: the ordered address list
// and the one in use, the HTTP client, the session token (in memory and
// sealed in "session.txt"), the channel name and the device identity.
// Shared by reference count; every operation may be called from several
// tasks at once. The client lock and the session lock are never nested.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-records/account.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/error.hpp"
#include "qel-core/identity.hpp"

namespace qel::control {

class HttpClient;

inline constexpr std::string_view kClientVersion = "0.1.84";
// One request, from sending until the whole body is read.
inline constexpr std::chrono::milliseconds kControlTimeLimit{15'000};
// Answers past this size fail as bodies that could not be read.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;

// How an error answer without an error record names its status: "HTTP 503"
// (the service, the window) or "HTTP 503 Service Unavailable" (the command
// line's own requests).
enum class StatusText { Number, NumberAndReason };

struct ControlOptions {
  // Trust only the certificates of this file (tests); else the system store.
  std::optional<std::filesystem::path> ca_file{};
  core::Clock* clock = &core::system_clock();
  std::chrono::milliseconds time_limit = kControlTimeLimit;
  std::size_t max_answer_bytes = kMaxAnswerBytes;
  // Where "channel.txt" is looked for before the account folder; empty:
  // the folder of the running program.
  std::filesystem::path program_dir{};
  StatusText status_text = StatusText::Number;
};

class ControlPlane {
 public:
  // addresses: one or more base addresses separated by commas or white
  // space; folder: the account folder holding "session.txt".
  static Result<std::shared_ptr<ControlPlane>> open(std::string_view addresses, core::Identity identity,
                                                    const std::filesystem::path& folder, ControlOptions options = {});
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  const std::vector<std::string>& addresses() const { return addresses_; }
  // Where the next request starts; read and written without a lock.
  std::size_t address_in_use() const { return in_use_.load(std::memory_order_relaxed); }
  void set_address_in_use(std::size_t index) { in_use_.store(index, std::memory_order_relaxed); }
  // The address in use first, then every other in list order.
  std::vector<std::string> addresses_in_order() const;

  // The client for one attempt; rebuilt once after the routes changed.
  std::shared_ptr<HttpClient> renew_client();

  std::optional<std::string> session() const;
  bool has_session() const;
  // Persists first (sealed file, or its removal for none), then replaces
  // the token in memory.
  void store_session(std::optional<std::string> token);
  // A token handed in by a window or a connect request; blank or already
  // held: nothing happens.
  void adopt_session(std::string_view text);

  const std::optional<std::string>& channel() const { return channel_; }
  const core::Identity& identity() const { return identity_; }
  const std::filesystem::path& session_file() const { return session_file_; }
  const ControlOptions& options() const { return options_; }

  // GET "/me".
  boost::asio::awaitable<Result<records::Me>> get_me();
  // POST "/connect" {"node_id": ...}: the admission to a node.
  boost::asio::awaitable<Result<records::Admission>> connect(std::string node_id);
  // POST "/disconnect": gives the admission back; the answer is ignored.
  boost::asio::awaitable<Result<void>> disconnect();

 private:
  ControlPlane(std::vector<std::string> addresses, core::Identity identity, std::filesystem::path folder,
               ControlOptions options, std::shared_ptr<HttpClient> client);

  const std::vector<std::string> addresses_;
  std::atomic<std::size_t> in_use_{0};
  const core::Identity identity_;
  const std::filesystem::path folder_;
  const std::filesystem::path session_file_;
  const ControlOptions options_;
  std::optional<std::string> channel_;

  std::mutex client_mu_;
  std::shared_ptr<HttpClient> client_;
  std::uint64_t client_generation_ = 0;

  mutable std::mutex session_mu_;
  std::optional<std::string> session_;
};

// A channel name file: trimmed, ASCII lower-cased, 1 to 32 of a-z 0-9 - _;
// else none.
std::optional<std::string> read_text_trimmed(const std::filesystem::path& path);

}  // namespace qel::control
