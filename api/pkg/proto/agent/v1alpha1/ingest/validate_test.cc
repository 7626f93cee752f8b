// The validators' texts, reached through the embedded checks (which have no rules of their own
// and so can only fail when a test replaces them).
#include "api/pkg/proto/agent/v1alpha1/ingest/validate.h"

#include <gtest/gtest.h>

#include "platform/base/status.h"

namespace kelmar::agent::v1alpha1::ingest {
namespace {

// The seconds 1, 2 and 3 matter to the FailingEmbedded tests: the odd ones make the
// ingest-received and agent-sent times fail there, while the watch-received time passes. Each case
// then changes only what it needs.
Event FullEvent() {
  Event e;
  e.set_cluster_id("uid-1");
  e.mutable_resource_type()->set_group("clusters.kelmar.pellion.com");
  e.mutable_resource_type()->set_version("v1alpha1");
  e.mutable_resource_type()->set_resource("agents");
  e.set_event_type(MODIFIED);
  e.mutable_ingest_received_time()->set_seconds(1);
  e.mutable_watch_received_time()->set_seconds(2);
  e.mutable_agent_sent_time()->set_seconds(3);
  return e;
}

TEST(ValidateTest, WithoutRulesEverythingPasses) {
  Event e = FullEvent();
  e.mutable_agent_sent_time()->set_seconds(-1);  // out of range, but Timestamp has no rules here
  PutEventsRequest r;
  *r.mutable_event() = e;
  EXPECT_TRUE(Validate(e).ok());
  EXPECT_TRUE(ValidateAll(e).ok());
  EXPECT_TRUE(Validate(r).ok());
  EXPECT_TRUE(ValidateAll(r).ok());
  // A default request has no event set, so the walk returns before any check runs.
  EXPECT_TRUE(Validate(PutEventsRequest()).ok());
  EXPECT_TRUE(ValidateAll(PutEventsResponse()).ok());
}

// Failing embedded checks: a timestamp fails when its seconds are odd, the resource type when its
// group is "bad"; the cause names the mode the check ran in.
class FailingEmbedded : public ::testing::Test {
 protected:
  // Puts the mode into the text, so the expected strings also prove that the flag reached the
  // check: "ts broken (first)" from Validate, "ts broken (all)" from ValidateAll.
  static absl::Status Cause(const char* what, bool all) {
    return base::Errorf("{} broken ({})", what, all ? "all" : "first");
  }
  // As a fixture member this is built before each test body and destroyed after it, so the failing
  // checks do not leak into the plain ValidateTest cases.
  ScopedEmbeddedChecks checks_{
      [](const GroupVersionResource& g, bool all) { return g.group() == "bad" ? Cause("gvr", all) : absl::OkStatus(); },
      [](const Timestamp& t, bool all) { return t.seconds() % 2 != 0 ? Cause("ts", all) : absl::OkStatus(); }};
};

TEST_F(FailingEmbedded, EventTexts) {
  // One change to FullEvent() with the text expected from each mode; an empty string means that
  // validation passes.
  struct Case {
    const char* name;
    std::function<void(Event&)> mutate;
    std::string first;
    std::string all;
  };
  // The second case, which changes nothing, shows the difference between the modes: seconds 1
  // fails, so Validate ends there, while ValidateAll passes over 2 and also reports 3.
  const std::vector<Case> cases = {
      {"all fields pass", [](Event& e) { e.mutable_ingest_received_time()->set_seconds(2); e.mutable_agent_sent_time()->set_seconds(4); },
       "", ""},
      {"three timestamps, one passes",
       [](Event&) {},
       "invalid Event.IngestReceivedTime: embedded message failed validation | caused by: ts broken (first)",
       "invalid Event.IngestReceivedTime: embedded message failed validation | caused by: ts broken (all); "
       "invalid Event.AgentSentTime: embedded message failed validation | caused by: ts broken (all)"},
      {"resource type first, in field order",
       [](Event& e) { e.mutable_resource_type()->set_group("bad"); e.mutable_watch_received_time()->set_seconds(5); },
       "invalid Event.ResourceType: embedded message failed validation | caused by: gvr broken (first)",
       "invalid Event.ResourceType: embedded message failed validation | caused by: gvr broken (all); "
       "invalid Event.IngestReceivedTime: embedded message failed validation | caused by: ts broken (all); "
       "invalid Event.WatchReceivedTime: embedded message failed validation | caused by: ts broken (all); "
       "invalid Event.AgentSentTime: embedded message failed validation | caused by: ts broken (all)"},
      {"unset messages are not checked",
       [](Event& e) { e.clear_resource_type(); e.clear_ingest_received_time(); e.clear_agent_sent_time(); e.mutable_watch_received_time()->set_seconds(7); },
       "invalid Event.WatchReceivedTime: embedded message failed validation | caused by: ts broken (first)",
       "invalid Event.WatchReceivedTime: embedded message failed validation | caused by: ts broken (all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event e = FullEvent();
    c.mutate(e);
    // Both modes run on the same event, so any difference in the texts comes from the mode alone.
    absl::Status first = Validate(e);
    MultiError all = ValidateAll(e);
    EXPECT_EQ(first.ok() ? "" : std::string(base::Message(first)), c.first);
    EXPECT_EQ(all.Error(), c.all);
    // ok(), Error() and ToStatus() are separate ways to read one result; these checks keep them in
    // agreement, including for the empty case.
    EXPECT_EQ(all.ok(), c.all.empty());
    EXPECT_EQ(all.ToStatus().ok() ? "" : std::string(base::Message(all.ToStatus())), c.all);
  }
}

TEST_F(FailingEmbedded, MultiErrorKeepsTheParts) {
  Event e = FullEvent();
  e.mutable_resource_type()->set_group("bad");
  MultiError all = ValidateAll(e);
  // The three are the bad group, seconds 1 and seconds 3; the watch time of 2 passes and leaves no
  // entry, which is why index 2 below is AgentSentTime.
  ASSERT_EQ(all.AllErrors().size(), 3u);
  // A reference into the vector held by all, so it is valid only while all lives unchanged.
  const ValidationError& gvr = all.AllErrors()[0];
  EXPECT_EQ(gvr.message, "Event");
  EXPECT_EQ(gvr.field, "ResourceType");
  EXPECT_EQ(gvr.reason, "embedded message failed validation");
  EXPECT_FALSE(gvr.key);
  EXPECT_EQ(base::Message(gvr.cause), "gvr broken (all)");
  EXPECT_EQ(all.AllErrors()[2].field, "AgentSentTime");

  // The remaining parts of the text: the key prefix and no cause.
  ValidationError bare{"Event", "ClusterId", "value must not be empty", true, absl::OkStatus()};
  // With key set the text gains "key for ", and with an OK cause the " | caused by: " part is left
  // out altogether.
  EXPECT_EQ(bare.Error(), "invalid key for Event.ClusterId: value must not be empty");
  EXPECT_EQ(base::GrpcCode(bare.ToStatus()), absl::StatusCode::kUnknown);
}

TEST_F(FailingEmbedded, PutEventsRequestWrapsTheEventsProblems) {
  PutEventsRequest r;
  *r.mutable_event() = FullEvent();
  r.mutable_event()->mutable_resource_type()->set_group("bad");
  // The request passes its mode down, so the nested text holds only the event's first problem and
  // ends in "(first)".
  EXPECT_EQ(base::Message(Validate(r)),
            "invalid PutEventsRequest.Event: embedded message failed validation | caused by: "
            "invalid Event.ResourceType: embedded message failed validation | caused by: gvr broken (first)");
  MultiError all = ValidateAll(r);
  ASSERT_EQ(all.AllErrors().size(), 1u) << "the event's problems are one cause";
  // The "; " separators here sit inside the single cause: they join the event's three errors, not
  // errors of the request.
  EXPECT_EQ(all.Error(),
            "invalid PutEventsRequest.Event: embedded message failed validation | caused by: "
            "invalid Event.ResourceType: embedded message failed validation | caused by: gvr broken (all); "
            "invalid Event.IngestReceivedTime: embedded message failed validation | caused by: ts broken (all); "
            "invalid Event.AgentSentTime: embedded message failed validation | caused by: ts broken (all)");
  EXPECT_TRUE(ValidateAll(PutEventsRequest()).ok()) << "no event, nothing to check";
}

// Nests two scopes to show that each destructor brings back the checks its constructor found,
// first the outer ones and then the empty defaults.
TEST(ValidateTest, ScopedChecksAreRestored) {
  {
    // The nullptr becomes an empty function, so only timestamps fail in this scope and resource
    // types still pass.
    ScopedEmbeddedChecks outer(nullptr, [](const Timestamp&, bool) { return base::Error("outer"); });
    {
      ScopedEmbeddedChecks inner(nullptr, [](const Timestamp&, bool) { return base::Error("inner"); });
      EXPECT_EQ(base::Message(Validate(Timestamp())), "inner");
    }
    EXPECT_EQ(base::Message(ValidateAll(Timestamp())), "outer");
  }
  // With both scopes gone the stored functions are empty again, so a timestamp passes alone and
  // inside a full event.
  EXPECT_TRUE(Validate(Timestamp()).ok());
  EXPECT_TRUE(Validate(FullEvent()).ok());
}

}  // namespace
}  // namespace kelmar::agent::v1alpha1::ingest
