#pragma once
// An in-memory dispatcher for tests: keeps every event that passes its
// filter as owned values.
//
//   qel::observe::CaptureDispatcher capture;
//   qel::observe::ScopedDispatcher scope(capture);
//   ... code under test ...
//   EXPECT_TRUE(capture.contains("probe failed; retrying"));

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel-observe/log.hpp"
#include "qel-observe/log_filter.hpp"

namespace qel::observe {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> spans;  // names, outermost first

  // The value of the first field with this name.
  std::optional<std::string> field(std::string_view name) const;
};

class CaptureDispatcher final : public Dispatcher {
 public:
  explicit CaptureDispatcher(Filter filter = Filter(Level::Trace)) : filter_(std::move(filter)) {}

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }
  void event(const Event& e) override;

  std::vector<CapturedEvent> events() const;
  // Some event carries exactly this message.
  bool contains(std::string_view message) const;
  void clear();

 private:
  Filter filter_;
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

}  // namespace qel::observe
