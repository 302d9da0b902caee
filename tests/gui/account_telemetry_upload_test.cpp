// Uploading usage events: batches of 200, removal of exactly what was sent.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control_plane/test_control_plane.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-gui/account/telemetry_upload.hpp"
#include "run_sync.hpp"

namespace qel::gui {
namespace {

using testcp::Reply;

// Covers how usage events are queued, trimmed and sent. The first two tests drive a Telemetry
// object alone: the exact JSON of an upload, and removal by sequence number while the queue
// changes underneath. The fixture tests put the same queue behind upload_events and a local
// control plane, then compare the logged requests with what is left in the queue. info() supplies
// the client description for both the queue and the expected body.
ClientInfo info(std::optional<std::string> channel = std::nullopt) {
  return ClientInfo{"linux", "Linux 6", "linux x86_64", "0.1.84", "en", std::move(channel)};
}

TEST(TelemetryUpload, BodyKeysSortedAndChannelOnlyWhenPresent) {
  core::ManualClock clock;
  Telemetry t(info(), clock);
  // The props are given as name, a on purpose: the expected body has a before name, so sorting
  // must reach into the props and not keep insertion order.
  t.record("click", nlohmann::ordered_json{{"name", "x"}, {"a", 1}});
  const auto e = t.events();
  EXPECT_EQ(events_body(info(), e),
            R"({"client":{"app_version":"0.1.84","device_model":"linux x86_64","lang":"en","os":"Linux 6","platform":"linux"},)"
            R"("events":[{"at":)" + std::to_string(e[0].time) + R"(,"props":{"a":1,"name":"x"},"type":"click"}]})");
  EXPECT_NE(events_body(info("promo"), e).find(R"("app_version":"0.1.84","channel":"promo","device_model")"),
            std::string::npos);
}

TEST(TelemetryUpload, RemovesOnlyTheEventsThatWereSent) {
  core::ManualClock clock;
  Telemetry t(info(), clock);
  for (int i = 0; i < 3; ++i) t.record("e" + std::to_string(i), {});
  const auto sent = t.batch(kTelemetryBatch);
  // Meanwhile the cap trims the queue: the sent ones are gone already.
  for (int i = 0; i < 500; ++i) t.record("later", {});
  // Removal goes by sequence number, not by count. The three sent events have already been trimmed
  // away, so dropping three from the front would lose "later" events that were never sent.
  t.remove_through(sent.back().seq);
  EXPECT_EQ(t.events().size(), kTelemetryLimit);
  // Switched off and on again: numbering goes on, nothing new is lost.
  const auto second = t.batch(2);
  t.set_enabled(false);
  t.set_enabled(true);
  t.record("fresh", {});
  // Switching off emptied the queue, so only "fresh" can be left. Had numbering restarted, its
  // number would not exceed that of the old batch and this call would remove it too.
  t.remove_through(second.back().seq);
  ASSERT_EQ(t.events().size(), 1u);
  EXPECT_EQ(t.events().front().name, "fresh");
}

class TelemetryServer : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qel-telemetry-up-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_ / "program");
    auto s = testcp::TestControlPlane::start();
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    auto id = core::Identity::generate();
    ASSERT_TRUE(id);
    control::ControlOptions o;
    o.program_dir = folder_ / "program";
    auto cp = control::ControlPlane::open(server_->address(), std::move(*id), folder_, o);
    ASSERT_TRUE(cp);
    control_ = *cp;
    control_->store_session("tok");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // Counts over the server's whole log, so sizes add up across uploads within one test.
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& r : server_->requests())
      if (r.target == "/v1/events") out.push_back(nlohmann::json::parse(r.body)["events"].size());
    return out;
  }
  std::filesystem::path folder_;
  std::unique_ptr<testcp::TestControlPlane> server_;
  std::shared_ptr<control::ControlPlane> control_;
  core::ManualClock clock_;
};

TEST_F(TelemetryServer, BatchesUntilEmptyAndStopsAtAFailure) {
  Telemetry t(info(), clock_);
  qel::test::run_sync(upload_events(*control_, t));
  EXPECT_TRUE(batch_sizes().empty());  // nothing queued: no request

  for (int i = 0; i < 450; ++i) t.record("e", {});
  qel::test::run_sync(upload_events(*control_, t));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_TRUE(t.events().empty());

  for (int i = 0; i < 450; ++i) t.record("e", {});
  server_->script("POST", "/v1/events",
                  std::vector{Reply::json(200, "{}"), Reply::json(500, R"({"error":"internal","message":"x"})")});
  qel::test::run_sync(upload_events(*control_, t));
  // 450 queued, the first 200 accepted, the second batch refused: 450 - 200 = 250 stay, the
  // refused batch among them.
  EXPECT_EQ(t.events().size(), 250u);
}

}  // namespace
}  // namespace qel::gui
