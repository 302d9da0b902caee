// The service's error records back as the window's error values, and the
// endpoint the window connects to.

#include <gtest/gtest.h>

#include "qel-control/request.hpp"
#include "qel-gui/link/endpoint.hpp"
#include "qel-gui/link/errors.hpp"

namespace qel::gui {
namespace {

using records::ErrorRoot;
using records::SetupStep;
using records::WireError;

TEST(LinkErrors, FromWire) {
  // The step's own text serves as a chain entry below: a step is put back in its place by finding
  // the entry that equals its text.
  const std::string pin = std::string(records::setup_step_text(SetupStep::PinRoute));
  struct Case {
    std::string what;
    WireError wire;
    std::string display;
  };
  // A wire error is the chain, outermost text first, then the root kind and the step. Display
  // joins the layers with a colon and a space; a step absent from the chain is added in front, and
  // a rejection's text takes the place of the last entry.
  const std::vector<Case> cases = {
      {"step found in the chain",
       {{"A", pin, "B"}, ErrorRoot{ErrorRoot::Other{}}, SetupStep::PinRoute},
       "A: " + pin + ": B"},
      {"step not in the chain goes outermost",
       {{"A", pin, "B"}, ErrorRoot{ErrorRoot::Other{}}, SetupStep::Resolve},
       std::string(records::setup_step_text(SetupStep::Resolve)) + ": A: " + pin + ": B"},
      {"empty chain", {{}, ErrorRoot{ErrorRoot::Other{}}, std::nullopt}, ""},
      {"a rejection writes its own text",
       {{"outer", "whatever"}, ErrorRoot{ErrorRoot::Rejected{"not enrolled"}}, {}},
       "outer: not enrolled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_from_wire(c.wire).display(), c.display);
  }

  auto stepped = error_from_wire(cases[0].wire);
  // Display reads the same for a typed layer and plain text, so the layer is looked up by type as
  // well.
  ASSERT_NE(stepped.find<SetupStep>(), nullptr);
  EXPECT_EQ(*stepped.find<SetupStep>(), SetupStep::PinRoute);
  EXPECT_EQ(stepped.root_text(), "B");
  auto resolve = error_from_wire(cases[1].wire);
  EXPECT_EQ(*resolve.find<SetupStep>(), SetupStep::Resolve);
  EXPECT_EQ(resolve.layers().size(), 4u);  // B, the pin text kept as text, A, the step

  // The last chain entry becomes the text of the service error at the root, and the lookup must
  // still reach it under the context added next.
  auto busy = error_from_wire({{"connecting", "another run"}, ErrorRoot{ErrorRoot::Service{ServiceCode::Busy}}, {}});
  auto wrapped = std::move(busy).context("starting");
  auto found = find_service_error(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, ServiceCode::Busy);
  EXPECT_EQ(found->text, "another run");

  // The chain's words are dropped for this root: the text is built from the refusal's own fields.
  auto refused = error_from_wire({{"not the control plane's words"}, ErrorRoot{ErrorRoot::Refused{402, "plan", "no plan", {}}}, {}});
  ASSERT_TRUE(refused.is<records::ControlError>());
  EXPECT_EQ(refused.display(), control::control_error_text(
                                   records::ControlError{records::ControlError::Refused{402, "plan", "no plan", {}}}));
  EXPECT_TRUE(error_from_wire({{"x"}, ErrorRoot{ErrorRoot::PlanEnded{}}, {}}).is<records::SessionEnd>());
}

TEST(LinkErrors, ProblemsAndCodes) {
  EXPECT_EQ(service_problem_text(ServiceCode::Busy), "another connection is running");
  EXPECT_EQ(service_problem_text(ServiceCode::Unavailable), "the service is not running");
  EXPECT_EQ(service_stopped().display(), "the service stopped");
  EXPECT_EQ(find_service_error(service_stopped())->code, ServiceCode::Lost);
  EXPECT_EQ(service_lost().display(), "the connection to the service ended");
}

TEST(Endpoint, VariableOrDefault) {
  const std::string def(kDefaultEndpoint);
  const std::string padded = " " + def + " ";
  // Null, empty and blank values fall back to the default, as does a lone 0xff byte, which is not
  // valid UTF-8. Space around a path is trimmed, newline included. padded must outlive the table,
  // which keeps only a pointer into it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {nullptr, def}, {"", def}, {" \t ", def}, {"  /tmp/x.sock\n", "/tmp/x.sock"}, {"\xff", def},
      {padded.c_str(), def},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(endpoint_from(value), want);
  EXPECT_TRUE(is_default_endpoint(def));
  EXPECT_FALSE(is_default_endpoint("/tmp/x.sock"));
  EXPECT_TRUE(served_by_system(0));
  EXPECT_FALSE(served_by_system(1000));
}

}  // namespace
}  // namespace qel::gui
