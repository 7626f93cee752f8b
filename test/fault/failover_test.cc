// Leader failover: two managers against one world, each in a network namespace of its own (the
// metrics port is fixed) reaching the emulator and the service through relays. The leader is
// killed mid-attach; the other takes over once the lease has run out, finishes the attach, and
// the two never act at the same time. The managers run with shortened lease timings
// (AA_LEASE_TIMINGS), so the lease runs out in seconds rather than the product's 75 s.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "test/e2e/world.h"
#include "test/fault/partition.h"

namespace e2e {
namespace {

constexpr char kTimeScale[] = "0.005";
constexpr auto kLeaseDuration = 8s;
constexpr auto kRetryPeriod = 1s;
// Lease duration, renew deadline, retry period.
const std::map<std::string, std::string> kLeaseTimings = {{"AA_LEASE_TIMINGS", "8s,6s,1s"}};

std::string Holder(World& w) { return LeaseSpec(w, "holderIdentity"); }

TEST(Failover, LeaderKilledMidAttach) {
  World w("failover");
  // Slow agent steps, so that the attach is still under way when the leader dies.
  w.Start({.workloadClusters = 1, .agentDelayMs = 2000});
  w.Namespace("team-a", "org-1", "project-1");
  w.Cluster("team-a", "c0", 0, true);
  w.Configure();

  RelayedSide a = RelaySide(w, "a"), b = RelaySide(w, "b");
  ASSERT_TRUE(a.ok() && b.ok());

  auto& first = w.StartManagerVia(a.via, kTimeScale, {}, kLeaseTimings);
  ASSERT_TRUE(w.WaitFor([&] { return !Holder(w).empty(); }, 30s)) << w.ManagerLogs();
  const std::string holderA = Holder(w);
  auto& second = w.StartManagerVia(b.via, kTimeScale, {}, kLeaseTimings);
  ASSERT_TRUE(w.WaitFor([&] { return second.err().find("Starting the manager") != std::string::npos; }, 20s))
      << second.err();

  // Mid-attach: the record exists, the agent has not finished.
  ASSERT_TRUE(w.WaitFor([&] { return !w.Record("team-a", "c0").is_null(); }, 30s)) << w.ManagerLogs();
  ASSERT_NE(World::Phase(w.Record("team-a", "c0")), "READY") << "the attach finished before the kill";
  const int64_t killAt = World::NowMs();
  ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
  EXPECT_EQ(first.Wait(10s), 128 + SIGKILL);

  ASSERT_TRUE(w.WaitFor([&] { return !Holder(w).empty() && Holder(w) != holderA; },
                        kLeaseDuration + kRetryPeriod + 15s))
      << w.ManagerLogs();
  const int64_t tookOverAt = World::NowMs();
  std::printf("takeover %lld ms after the kill\n", static_cast<long long>(tookOverAt - killAt));
  // The standby counts the lease duration from when it last saw the lease change, which it looks at
  // once per retry period: the takeover comes at most a lease duration and two retry periods after
  // the last renewal (which came before the kill), plus this test's own polling.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kLeaseDuration + 2 * kRetryPeriod + 1s);
  EXPECT_LE(tookOverAt - killAt, bound.count());
  // Nor before the lease ran out: the last renewal came at most a retry period before the kill.
  EXPECT_GE(tookOverAt - killAt, std::chrono::duration_cast<std::chrono::milliseconds>(kLeaseDuration - kRetryPeriod).count());

  World::Invariants inv;
  inv.eligible = {{"team-a", "c0"}};
  inv.limit = 60s;
  w.CheckInvariants(inv);

  // Never both: the standby sent nothing to the service while the first manager lived, and the
  // service saw no write between the kill and the takeover; one record was ever made.
  for (int64_t t : b.svc->SendTimes()) EXPECT_GT(t, killAt) << "the standby talked to the service before the kill";
  for (const auto& req : w.Requests()) {
    std::string e = req.value("endpoint", "");
    if (e != "create-cluster" && e != "delete-cluster" && e != "reattach") continue;
    int64_t t = req.value("atMs", int64_t{0});
    EXPECT_FALSE(t > killAt && t < tookOverAt) << "a write while nobody led: " << req.dump();
  }
  EXPECT_EQ(w.WritesByCluster()["c0"], 1) << json(w.WritesByCluster()).dump();
}

}  // namespace
}  // namespace e2e
