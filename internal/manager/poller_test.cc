// The feature-flag poller against the API server emulator, with scripted flag replies.
#include "internal/manager/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/autoattachctx/context.h"
#include "platform/base/status.h"
#include "platform/kube/config.h"
#include "platform/net/certs.h"
#include "sim/world.h"
#include "internal/controllers/testing/controller_world.h"

namespace manager {
namespace {

using json = nlohmann::json;
using featureflagservice::AgentFeatureFlags;

class ScriptedFlags : public featureflagservice::FeatureFlagServiceClient {
 public:
  std::map<std::string, absl::StatusOr<AgentFeatureFlags>> replies;
  std::vector<std::string> asked;
  absl::StatusOr<AgentFeatureFlags> Features(const base::Context&, const std::string& org) override {
    asked.push_back(org);
    auto it = replies.find(org);
    if (it == replies.end()) return base::Error("no such organisation");
    return it->second;
  }
};

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w_.Start("none").ok());
    client_ = &w_.client();
    log_ = w_.logs.logger();
    autoAttach_ = w_.autoAttach;
    w_.CountTriggers();
  }
  void TearDown() override { w_.Stop(); }
  void Namespace(const std::string& name, std::optional<std::string> org) {
    ASSERT_TRUE(w_.Namespace(name, org).ok());
  }
  void MakeReady() { w_.MakeContextReady(); }
  // Runs one poll and returns the messages it logged (the trigger, if any, has been taken).
  std::vector<std::string> Poll() {
    w_.logs.Clear();
    pollFeatureFlags(base::Context::Background(), *client_, flags_, *w_.trigger, *autoAttach_, log_, &state_);
    return w_.logs.Messages();
  }
  // The receiver counts a trigger just after taking it, so the count may trail the send briefly.
  int Triggers(int want) {
    testutil::WaitUntil([&] { return w_.Triggers() >= want; }, std::chrono::seconds(2));
    return w_.Triggers();
  }
  json Line(const std::string& msg) const { return w_.logs.Find(msg); }

  controllertest::ControllerWorld w_;
  kube::Client* client_ = nullptr;
  logging::Logger log_;
  std::shared_ptr<autoattachctx::AutoAttachContext> autoAttach_;
  ScriptedFlags flags_;
  featureFlagState state_;
};

TEST_F(PollerTest, OrganisationsAreOrderedByNamespaceCountThenByID) {
  Namespace("ns1", "A");
  Namespace("ns2", "B");
  Namespace("ns3", "B");
  Namespace("ns4", "");
  Namespace("ns5", std::nullopt);
  Namespace("ns6", "org-b");
  Namespace("ns7", "org-a");
  auto ids = getOrgIDsOrderedByOccurrence(base::Context::Background(), *client_, log_);
  ASSERT_TRUE(ids.ok()) << ids.status();
  EXPECT_EQ(*ids, (std::vector<std::string>{"B", "A", "org-a", "org-b"}));
  EXPECT_EQ(Line("found orgID")["occurrences"], 2);
}

TEST_F(PollerTest, NoOrganisationsAndAContextThatIsNotReady) {
  EXPECT_EQ(Poll(), std::vector<std::string>{"auto-attach context is not ready, skipping feature flag polling"});
  MakeReady();
  Namespace("ns4", "");
  EXPECT_EQ(Poll(), (std::vector<std::string>{"starting feature flag polling", "no namespaces with orgID label found",
                                              "no orgIDs found, skipping feature flag polling"}));
  EXPECT_TRUE(flags_.asked.empty());
}

TEST_F(PollerTest, ChangesOfTheAgentShapingFlagsTriggerOnce) {
  MakeReady();
  Namespace("ns1", "first");
  Namespace("ns2", "first");
  Namespace("ns3", "second");
  AgentFeatureFlags on;
  on.PackageBasedAgent = true;
  on.PackageRepoUrl = "repo.example/agent:1";
  flags_.replies["second"] = on;

  // The first organisation fails, the second answers: its flags are compared; a URL seen for
  // the first time triggers.
  auto msgs = Poll();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "failed to fetch feature flags, trying next orgID"), msgs.end());
  EXPECT_EQ(Line("failed to fetch feature flags, trying next orgID")["orgID"], "first");
  EXPECT_EQ(Line("successfully fetched feature flags")["orgID"], "second");
  EXPECT_EQ(Line("PackageRepoUrl is set for the first time, triggering reconciliation")["newUrl"], "repo.example/agent:1");
  EXPECT_EQ(Triggers(1), 1);
  EXPECT_EQ(flags_.asked, (std::vector<std::string>{"first", "second"}));

  // Same flags: nothing.
  msgs = Poll();
  EXPECT_EQ(msgs.back(), "successfully fetched feature flags");
  EXPECT_EQ(Triggers(1), 1);

  // URL to empty, both flags flipped: three lines, one trigger.
  on.PackageRepoUrl = "";
  on.PolicyWithAgent = on.DataProtectionWithAgent = true;
  flags_.replies["second"] = on;
  Poll();
  auto changed = Line("PackageRepoUrl has changed, triggering reconciliation");
  EXPECT_EQ(changed["oldUrl"], "repo.example/agent:1");
  EXPECT_EQ(changed["newUrl"], "");
  EXPECT_EQ(Line("PolicyWithAgent has changed, triggering reconciliation")["newValue"], true);
  EXPECT_EQ(Line("DataProtectionWithAgent has changed, triggering reconciliation")["oldValue"], false);
  EXPECT_EQ(Triggers(2), 2);

  // Package-based agent off: no comparison, the state keeps the last values.
  AgentFeatureFlags off;
  off.PackageRepoUrl = "other";
  flags_.replies["second"] = off;
  EXPECT_EQ(Poll().back(), "PackageBasedAgent feature flag is not enabled, will retry");
  EXPECT_EQ(state_.lastPackageRepoUrl, "");
  EXPECT_TRUE(state_.lastPolicyWithAgent);
  EXPECT_EQ(Triggers(2), 2);

  // Every organisation fails: the state stays.
  flags_.replies.clear();
  EXPECT_EQ(Poll().back(), "failed to fetch feature flags for all orgIDs, will retry next cycle");
  EXPECT_TRUE(state_.lastDataProtectionWithAgent);
}

// The polling task as the manager runs it: one poll per interval of its clock (here a fake one,
// at half scale: every 30 s), the first only after a whole interval.
TEST_F(PollerTest, PollsOnceEachIntervalOfItsClock) {
  auto clock = std::make_shared<base::FakeClock>();
  runtime::ManagerOptions mo;
  mo.logger = log_;
  runtime::ControllerManager mgr(*client_, mo);
  ASSERT_TRUE(startFeatureFlagPolling(mgr, *client_, autoAttach_, std::make_shared<base::Channel<runtime::GenericEvent>>(),
                                      log_, {.timeScale = config::TimeScale(0.5), .clock = clock})
                  .ok());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread run([&mgr, ctx = ctx] { (void)mgr.Start(ctx); });
  // Each poll finds the context not ready and says so once.
  auto polls = [&] { return w_.logs.With("auto-attach context is not ready, skipping feature flag polling").size(); };
  auto waitFor = [](const std::function<bool()>& cond) { return testutil::WaitUntil(cond, std::chrono::seconds(10)); };

  // Nothing else waits on this clock: one sleeper is the poller between polls.
  ASSERT_TRUE(waitFor([&] { return clock->Sleepers() == 1; }));
  clock->Advance(std::chrono::seconds(29));
  EXPECT_EQ(polls(), 0u) << "no poll before a whole interval";
  clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(waitFor([&] { return polls() == 1 && clock->Sleepers() == 1; }));
  clock->Advance(std::chrono::seconds(30));
  EXPECT_TRUE(waitFor([&] { return polls() == 2 && clock->Sleepers() == 1; }));

  cancel();
  run.join();
  EXPECT_EQ(polls(), 2u);
}

}  // namespace
}  // namespace manager
