// Network partitions of the leader: two managers, each in a network namespace of its own behind
// relays, on shortened lease timings (AA_LEASE_TIMINGS). The partition drops every packet inside
// the leader's namespace, so its connections hang instead of being reset. Shorter than the renew
// deadline, the leader keeps its lease and its process once the network is back; longer than the
// lease, it stops leading before the standby starts, and exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "test/fault/partition.h"

namespace e2e {
namespace {

constexpr char kTimeScale[] = "0.005";

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveNft()) GTEST_SKIP() << "nft is not installed";
  }

  // The world with one attached cluster; the leader and the standby on `timings`.
  void Start(const std::string& name, const std::string& timings) {
    w_ = std::make_unique<World>(name);
    w_->Start({.workloadClusters = 1});
    w_->Namespace("team-a", "org-1", "project-1");
    w_->Cluster("team-a", "c0", 0, true);
    w_->Configure();
    ASSERT_NO_FATAL_FAILURE(pair_.Start(*w_, kTimeScale, timings));
    ASSERT_TRUE(w_->WaitFor([&] { return World::Phase(w_->Record("team-a", "c0")) == "READY"; }, 60s))
        << w_->ManagerLogs();
  }
  // Lets the children's output be read while time passes.
  void Pass(std::chrono::milliseconds d) { w_->WaitFor([] { return false; }, d); }

  std::unique_ptr<World> w_;
  LeaderAndStandby pair_;
};

TEST_F(PartitionTest, ShorterThanRenewDeadlineKeepsLeaseAndProcess) {
  // The renewal sent into the cut is retransmitted by the kernel at back-off intervals doubling
  // from 200 ms: the last try inside a 32 s cut comes about 25 s after it was sent, the next about
  // 51 s after, past the 45 s renew deadline. Waiting on it loses the lease although the network
  // is back for 13 s. Renewal attempts are bounded by 5 s here (a quarter of the renew deadline,
  // at most 5 s), so one goes out on a new connection within 5 s of the heal.
  constexpr auto kRenewDeadline = 45s;
  constexpr auto kPartition = 32s;
  ASSERT_NO_FATAL_FAILURE(Start("partition-short", "55s,45s,1s"));
  World& w = *w_;
  const auto cutAt = std::chrono::steady_clock::now();
  std::string renewedBefore;
  {
    Partition cut(pair_.leader->pid());
    ASSERT_TRUE(cut.ok());
    Pass(500ms);  // a renewal already on its way when the cut came has landed by now
    renewedBefore = LeaseSpec(w, "renewTime");
    Pass(kPartition - 500ms);
    ASSERT_FALSE(pair_.leader->Exited()) << "the leader gave up during the partition: " << pair_.leader->err();
    EXPECT_EQ(LeaseSpec(w, "renewTime"), renewedBefore) << "the cut let a renewal through";
  }
  const auto healedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.WaitFor([&] { return LeaseSpec(w, "renewTime") != renewedBefore; }, 10s))
      << "no renewal after the heal\n" << pair_.leader->err();
  std::printf("first renewal seen %lld ms after the heal\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - healedAt)
                                         .count()));
  // Past the time a lost lease would have shown: the renew deadline and two retries after the cut.
  Pass(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max<std::chrono::steady_clock::duration>(0s, cutAt + kRenewDeadline + 2s - std::chrono::steady_clock::now())));
  EXPECT_FALSE(pair_.leader->Exited()) << pair_.leader->err();
  EXPECT_EQ(LeaseSpec(w, "holderIdentity"), pair_.leaderId);
  EXPECT_EQ(pair_.leader->err().find("failed to renew lease"), std::string::npos) << pair_.leader->err();
  EXPECT_EQ(pair_.standby->err().find("successfully acquired lease"), std::string::npos);
  EXPECT_TRUE(pair_.b.svc->SendTimes().empty()) << "the standby talked to the service";
  EXPECT_EQ(w.WritesByCluster()["c0"], 1) << json(w.WritesByCluster()).dump();
  World::Invariants inv;
  inv.eligible = {{"team-a", "c0"}};
  inv.limit = 30s;
  w.CheckInvariants(inv);
}

TEST_F(PartitionTest, LongerThanLeaseStopsLeadingBeforeStandbyStarts) {
  constexpr auto kLease = 8s;
  ASSERT_NO_FATAL_FAILURE(Start("partition-long", "8s,6s,1s"));
  World& w = *w_;
  const int64_t cutMs = World::NowMs();
  Partition cut(pair_.leader->pid());
  ASSERT_TRUE(cut.ok());
  // When each side's decisive line first shows, polled every 50 ms on this test's clock. The
  // leader logs its loss before it tells its leader-only work to stop; that work's requests are
  // cancelled at once.
  int64_t lostMs = 0, tookOverMs = 0;
  ASSERT_TRUE(w.WaitFor(
      [&] {
        int64_t now = World::NowMs();
        if (lostMs == 0 && pair_.leader->err().find("failed to renew lease") != std::string::npos) lostMs = now;
        if (tookOverMs == 0 && pair_.standby->err().find("successfully acquired lease") != std::string::npos) {
          tookOverMs = now;
        }
        return lostMs != 0 && tookOverMs != 0;
      },
      kLease + 20s))
      << w.ManagerLogs();
  std::printf("leader stopped %lld ms after the cut, standby took over %lld ms after it: a gap of %lld ms\n",
              static_cast<long long>(lostMs - cutMs), static_cast<long long>(tookOverMs - cutMs),
              static_cast<long long>(tookOverMs - lostMs));
  EXPECT_LT(lostMs, tookOverMs) << "two leaders at once";
  // It exits as on any lost lease, still cut off from everything.
  EXPECT_EQ(pair_.leader->Wait(15s), 1) << pair_.leader->err();
  EXPECT_NE(pair_.leader->err().find("leader election lost: failed to renew lease"), std::string::npos)
      << pair_.leader->err();
  cut.Heal();
  EXPECT_TRUE(w.WaitFor([&] { return LeaseSpec(w, "holderIdentity") != pair_.leaderId; }, 10s));
  // The new leader finds the cluster attached: nothing is made twice.
  Pass(3s);
  EXPECT_EQ(w.WritesByCluster()["c0"], 1) << json(w.WritesByCluster()).dump();
}

}  // namespace
}  // namespace e2e
