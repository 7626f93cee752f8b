// Tokens the service refuses, end to end: the real manager against the real simulated world. A
// revoked token is dropped and exchanged anew on the next pass instead of being presented until
// half its lifetime has passed; a service that refuses every token is not asked for a new one on
// every call.
#include <gtest/gtest.h>

#include <set>

#include "test/e2e/world.h"

namespace e2e {
namespace {

// 30 s requeue -> 150 ms, 60 s poll -> 300 ms, the one-minute bound on re-exchanges -> 300 ms.
constexpr char kTimeScale[] = "0.005";

// What a reconcile pass of a cluster logs when it fails.
const std::set<std::string> kFailedPass = {"error fetching feature flags", "failed to get KELMAR cluster",
                                           "failed to detach cluster", "failed to attach cluster"};

class TokenE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { world_ = std::make_unique<World>(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override {
    EXPECT_EQ(w().FindSecret(w().ManagerLogs()), "") << "a secret in the manager's log";
    world_.reset();
  }
  World& w() { return *world_; }

  void StartAttached(const std::string& timeScale) {
    w().Start({.workloadClusters = 1});
    w().Namespace("team-a", "org-1", "project-1");
    w().Cluster("team-a", "c0", 0, /*ready=*/true);
    w().Configure();
    w().StartManager(timeScale);
  }
  // Requests the service received at an endpoint at or after `sinceMs`.
  int Requests(const std::string& endpoint, int64_t sinceMs) {
    int n = 0;
    for (const auto& r : w().Requests()) n += r.value("endpoint", "") == endpoint && r.value("atMs", int64_t{0}) >= sinceMs;
    return n;
  }
  // Failed reconcile passes of one cluster so far.
  int FailedPasses(const std::string& name) {
    int n = 0;
    for (const auto& msg : kFailedPass) {
      for (const auto& l : w().Lines(msg)) n += l.contains("cluster") && l["cluster"].value("name", "") == name;
    }
    return n;
  }

  std::unique_ptr<World> world_;
};

// The service revokes every provider and organisation token while the manager holds them cached
// for half an hour. The cluster is then excluded: its detach goes through, having failed at most
// one pass, with one new exchange of each token.
TEST_F(TokenE2ETest, RevokedTokensAreDroppedAndTheNextPassRecovers) {
  StartAttached(kTimeScale);
  ASSERT_TRUE(w().WaitFor([&] { return World::Phase(w().Record("team-a", "c0")) == "READY"; }, 30s))
      << w().ManagerLogs();
  const int failedBefore = FailedPasses("c0");

  const int64_t revokedAt = World::NowMs();
  w().MustAdmin("POST", "/_sim/revoke-tokens");
  w().Configure({{"exclusions", "- namespace: team-a\n  clusterName: c0\n"}});
  ASSERT_TRUE(w().WaitFor([&] { return w().Record("team-a", "c0").is_null(); }, 30s))
      << "the detach never got through\n" << World::Tail(w().ManagerLogs(), 4000);
  EXPECT_LE(FailedPasses("c0") - failedBefore, 1) << World::Tail(w().ManagerLogs(), 4000);

  // The revocation was met, and both tokens were exchanged anew once: no storm of exchanges.
  EXPECT_FALSE(w().Lines("the service refused the organisation access token, the next request exchanges a new one").empty());
  EXPECT_FALSE(w().Lines("the service refused the provider access token, exchanging the refresh token anew").empty());
  EXPECT_EQ(Requests("provider-token", revokedAt), 1);
  // One assertion refused (the revoked provider token), one granted.
  EXPECT_EQ(Requests("org-token", revokedAt), 2);
  EXPECT_GE(Requests("delete-cluster", revokedAt), 1) << "the detach reached the service";
}

// Every cluster read refused with 401 while the token exchanges still succeed, at the real time
// scale: the manager keeps reconciling (with back-off), but drops and re-exchanges the
// organisation's token only once in the minute. Once the service answers again, the cached
// token carries the attach on.
TEST_F(TokenE2ETest, AServiceRefusingEveryTokenGetsOneReExchangeAMinute) {
  w().Start({.workloadClusters = 1});
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "c0", 0, /*ready=*/true);
  w().Configure();
  w().MustAdmin("POST", "/_sim/faults", {{"endpoint", "get-cluster"}, {"status", 401}});
  const int64_t startedAt = World::NowMs();
  w().StartManager("1");

  ASSERT_TRUE(w().WaitFor([&] { return Requests("get-cluster", startedAt) >= 6; }, 30s))
      << "the manager stopped asking\n" << World::Tail(w().ManagerLogs(), 4000);
  EXPECT_EQ(Requests("org-token", startedAt), 2) << "the first exchange and one after the first refusal";
  EXPECT_EQ(Requests("provider-token", startedAt), 1);
  EXPECT_EQ(w().Lines("the service refused the organisation access token, the next request exchanges a new one").size(),
            1u);

  w().MustAdmin("DELETE", "/_sim/faults");
  ASSERT_TRUE(w().WaitFor([&] { return !w().Record("team-a", "c0").is_null(); }, 30s))
      << World::Tail(w().ManagerLogs(), 4000);
  EXPECT_EQ(Requests("org-token", startedAt), 2) << "the kept token was good again";
}

}  // namespace
}  // namespace e2e
