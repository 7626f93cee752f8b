// The soak: minutes of churn against one manager (clusters added and deleted, filters edited, flags
// flipped, faults injected), the invariants checked every minute and the manager's memory,
// descriptors and threads sampled. Run by test/fault/soak.sh (not in ctest): SOAK_MINUTES (default
// 30) and SOAK_SEED (default 17) choose the length and the sequence.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "absl/strings/str_split.h"
#include "test/e2e/world.h"

namespace e2e {
namespace {

constexpr char kTimeScale[] = "0.005";
constexpr int kWorkloadClusters = 8;

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

TEST(Soak, Churn) {
  if (std::getenv("SOAK_MINUTES") == nullptr) GTEST_SKIP() << "run by test/fault/soak.sh";
  const int minutes = EnvInt("SOAK_MINUTES", 30);
  const unsigned seed = static_cast<unsigned>(EnvInt("SOAK_SEED", 17));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  World w("soak");
  // Tokens revoked by the churn are renewed within 10 s (the manager keeps a token for half its
  // lifetime, revoked or not): with the default hour every check would find the world stuck.
  w.Start({.workloadClusters = kWorkloadClusters, .agentDelayMs = 100, .serviceTokenLifetimeSeconds = 20});
  w.Namespace("team-a", "org-1", "project-1");
  w.Namespace("team-b", "org-1", "project-1");
  // Clusters c<i> on wc-<i>; even ones in team-a, odd ones in team-b (the namespace filter's target).
  auto nsOf = [](int i) { return std::string(i % 2 == 0 ? "team-a" : "team-b"); };
  auto nameOf = [](int i) { return "c" + std::to_string(i); };
  std::vector<bool> present(kWorkloadClusters, false);
  for (int i = 0; i < kWorkloadClusters / 2; ++i) {
    w.Cluster(nsOf(i), nameOf(i), i, true);
    present[i] = true;
  }
  bool teamBExcluded = false;
  bool policy = false;
  w.Configure();
  // SOAK_MANAGER_VIA: a launcher the manager runs under, words split on spaces (e.g. "/usr/bin/env
  // LD_PRELOAD=<a heap profiler>" for a profile across the run); it must exec the manager so
  // the sampled process is the manager.
  std::vector<std::string> via;
  if (const char* v = std::getenv("SOAK_MANAGER_VIA"); v != nullptr) via = absl::StrSplit(v, ' ', absl::SkipEmpty());
  auto& mgr = via.empty() ? w.StartManager(kTimeScale) : w.StartManagerVia(via, kTimeScale);
  const pid_t pid = mgr.pid();

  auto deleteCluster = [&](int i) {
    w.Delete("cluster.x-k8s.io/v1beta2", "Cluster", nsOf(i), nameOf(i));
    present[i] = false;
  };
  // A deleted cluster keeps Cluster API's finalizer until its record is gone, as Cluster API would.
  auto finishDeletes = [&] {
    for (int i = 0; i < kWorkloadClusters; ++i) {
      if (present[i]) continue;
      auto c = w.Get("cluster.x-k8s.io/v1beta2", "Cluster", nsOf(i), nameOf(i));
      if (!c.ok() || !w.Record(nsOf(i), nameOf(i)).is_null()) continue;
      w.Patch("cluster.x-k8s.io/v1beta2", "Cluster", nsOf(i), nameOf(i), {{"metadata", {{"finalizers", nullptr}}}});
    }
  };
  auto invariants = [&](std::chrono::milliseconds limit) {
    World::Invariants inv;
    inv.limit = limit;
    for (int i = 0; i < kWorkloadClusters; ++i) {
      bool eligible = present[i] && !(teamBExcluded && nsOf(i) == "team-b");
      if (eligible) {
        inv.eligible.push_back({nsOf(i), nameOf(i)});
      } else {
        inv.ineligible.emplace_back(nsOf(i), nameOf(i));
      }
    }
    w.CheckInvariants(inv);
  };

  invariants(60s);
  const long rss0 = RssKiB(pid);
  const auto res0 = w.ManagerResources();
  std::printf("| minute | clusters present | team-b excluded | faults injected | RSS KiB | fds | threads |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::printf("| 0 | %d | no | 0 | %ld | %d | %d |\n", kWorkloadClusters / 2, rss0, res0.fds, res0.threads);
  std::fflush(stdout);

  static const char* kEndpoints[] = {"get-cluster", "create-cluster", "delete-cluster", "features",
                                     "installer",   "org-token",      "provider-token"};
  static const char* kFaults[] = {R"({"status": 503})", R"({"reset": true})", R"({"body": "{\"x\": "})",
                                  R"({"latencyMs": 300})"};
  int faults = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int minute = 1; minute <= minutes; ++minute) {
    const auto end = start + std::chrono::minutes(minute) - 20s;  // the last 20 s of each minute settle
    while (std::chrono::steady_clock::now() < end && !mgr.Exited()) {
      switch (pick(6)) {
        case 0:
        case 1: {  // a cluster comes or goes
          int i = pick(kWorkloadClusters);
          if (present[i]) {
            deleteCluster(i);
          } else if (!w.Get("cluster.x-k8s.io/v1beta2", "Cluster", nsOf(i), nameOf(i)).ok()) {
            w.Cluster(nsOf(i), nameOf(i), i, true);
            present[i] = true;
          }
          break;
        }
        case 2:  // the namespace filter is edited
          teamBExcluded = !teamBExcluded;
          w.Configure({{"exclusions", teamBExcluded ? "- namespace: team-b\n" : ""}});
          break;
        case 3: {  // a flag flips
          policy = !policy;
          json features = json::array({{{"name", "kelmar.policy.with-new-agent"}, {"value", policy ? "enabled" : "disabled"}}});
          w.MustAdmin("POST", "/_sim/features", {{"org", "org-1"}, {"features", features}});
          break;
        }
        case 4: {  // a service fault for a few requests
          json f = json::parse(kFaults[pick(4)]);
          f["endpoint"] = kEndpoints[pick(7)];
          f["times"] = 1 + pick(5);
          w.MustAdmin("POST", "/_sim/faults", f);
          ++faults;
          break;
        }
        case 5:  // tokens revoked
          w.MustAdmin("POST", "/_sim/revoke-tokens");
          ++faults;
          break;
      }
      finishDeletes();
      w.WaitFor([] { return false; }, std::chrono::milliseconds(500 + pick(1500)));
    }
    ASSERT_FALSE(mgr.Exited()) << w.ManagerLogs().substr(0, 4000);
    w.MustAdmin("DELETE", "/_sim/faults");
    finishDeletes();
    const bool failedBefore = HasFailure();
    invariants(std::chrono::seconds(40));
    if (HasFailure() && !failedBefore) {
      // The manager's whole log, for finding out why (the world's directory goes with the test).
      std::ofstream(std::getenv("SOAK_LOG") != nullptr ? std::getenv("SOAK_LOG") : "soak-manager.log")
          << w.ManagerLogs();
    }
    finishDeletes();
    int count = 0;
    for (bool p : present) count += p;
    auto res = w.ManagerResources();
    std::printf("| %d | %d | %s | %d | %ld | %d | %d |\n", minute, count, teamBExcluded ? "yes" : "no", faults,
                RssKiB(pid), res.fds, res.threads);
    std::fflush(stdout);
  }
  auto res = w.ManagerResources();
  EXPECT_LE(res.fds, res0.fds + 8) << "descriptors grew over the soak";
  EXPECT_LE(res.threads, res0.threads + 4) << "threads grew over the soak";
}

}  // namespace
}  // namespace e2e
