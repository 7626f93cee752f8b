// One partition of the leader, measured (bench/partition_run.sh runs it for several lengths and
// writes the table in README.md). Two managers, each in a network namespace of its own behind
// relays; the leader's namespace drops every packet for PARTITION_SECONDS, then is healed. Just
// before the cut the leader's only cluster worker is waiting on the service (a create the service
// holds unanswered), so the figures show how long one request can hold that worker.
//
// Environment: PARTITION_SECONDS (decimal), PARTITION_LEASE_TIMINGS (AA_LEASE_TIMINGS form,
// default "75s,70s,3s"), PARTITION_MANAGER_BIN (another manager binary, e.g. an older build).
// Prints one line "RESULT {json}". Needs root, nft and nsenter; run it in a network namespace of
// its own (the service binds 127.0.0.1:443).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
// The manager under measurement: this build's, unless PARTITION_MANAGER_BIN names another.
const char* ManagerBin() {
  const char* other = std::getenv("PARTITION_MANAGER_BIN");
  return other != nullptr && *other != '\0' ? other : BUILT_MANAGER_BIN;
}
}  // namespace
#define MANAGER_BIN ManagerBin()

#include "test/fault/partition.h"

namespace e2e {
namespace {

std::chrono::milliseconds ParseDuration(const std::string& text) {
  double v = std::atof(text.c_str());
  if (text.ends_with("ms")) return std::chrono::milliseconds(static_cast<int64_t>(v));
  return std::chrono::milliseconds(static_cast<int64_t>(v * 1000));
}

TEST(PartitionBench, Run) {
  if (!HaveNft()) GTEST_SKIP() << "nft is not installed";
  const char* seconds = std::getenv("PARTITION_SECONDS");
  ASSERT_NE(seconds, nullptr) << "set PARTITION_SECONDS";
  const auto partition = std::chrono::milliseconds(static_cast<int64_t>(std::atof(seconds) * 1000));
  const char* t = std::getenv("PARTITION_LEASE_TIMINGS");
  const std::string timings = t != nullptr && *t != '\0' ? t : "75s,70s,3s";
  std::vector<std::chrono::milliseconds> parts;
  for (size_t at = 0; at <= timings.size();) {
    size_t comma = std::min(timings.find(',', at), timings.size());
    parts.push_back(ParseDuration(timings.substr(at, comma - at)));
    at = comma + 1;
  }
  ASSERT_EQ(parts.size(), 3u) << timings;
  const auto lease = parts[0], renew = parts[1], retry = parts[2];

  World w("partition-bench");
  w.Start({.workloadClusters = 2});
  w.Namespace("team-a", "org-1", "project-1");
  w.Cluster("team-a", "c0", 0, true);
  w.Configure();
  LeaderAndStandby pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start(w, "0.01", timings));
  ASSERT_TRUE(w.WaitFor([&] { return World::Phase(w.Record("team-a", "c0")) == "READY"; }, 90s)) << w.ManagerLogs();

  // The worker waits on the service: a create it holds unanswered.
  w.MustAdmin("POST", "/_sim/faults", {{"endpoint", "create-cluster"}, {"hang", true}});
  w.Cluster("team-a", "c1", 1, true);
  auto createdAt = [&](int64_t since) -> int64_t {
    for (const auto& r : w.Requests()) {
      if (r.value("endpoint", "") == "create-cluster" && World::RequestCluster(r) == "c1" &&
          r.value("atMs", int64_t{0}) > since) {
        return r.value("atMs", int64_t{0});
      }
    }
    return 0;
  };
  int64_t askedMs = 0;
  ASSERT_TRUE(w.WaitFor([&] { return (askedMs = createdAt(0)) != 0; }, 60s)) << w.ManagerLogs();

  // Lines already written are not news from the partition.
  w.Pump();
  const size_t linesBefore = pair.leader->JsonLines().size();
  const int64_t cutMs = World::NowMs();
  Partition cut(pair.leader->pid());
  ASSERT_TRUE(cut.ok());
  w.MustAdmin("DELETE", "/_sim/faults");
  // Every log line about the held cluster, when first seen (50 ms polling): a reconcile's start, a
  // failed call, a requeue. Between two of them the worker waits on one request (or, briefly, for
  // its requeue), so the longest gap bounds the longest hold by one request.
  std::vector<int64_t> linesMs;
  int failures = 0;
  std::string trace;  // PARTITION_TRACE: those lines, for a look at what held the worker
  size_t seenLines = linesBefore;
  int64_t lostMs = 0, tookOverMs = 0, exitedMs = 0, healedMs = 0, renewedMs = 0, doneMs = 0;
  std::string renewedBefore;
  auto observe = [&] {
    int64_t now = World::NowMs();
    auto lines = pair.leader->JsonLines();
    for (; seenLines < lines.size(); ++seenLines) {
      const json& l = lines[seenLines];
      const std::string text = l.dump();
      if (text.find("\"c1\"") != std::string::npos) {
        linesMs.push_back(now);
        failures += l.value("level", "") == "error";
        trace += std::to_string(now - cutMs) + " " + l.value("msg", "") + " " + l.value("error", "") + "\n";
      }
      if (lostMs == 0 && l.value("msg", "") == "failed to renew lease") lostMs = now;
    }
    if (tookOverMs == 0 && pair.standby->err().find("successfully acquired lease") != std::string::npos) tookOverMs = now;
    if (exitedMs == 0 && pair.leader->Exited()) exitedMs = now;
  };
  const int64_t renewCheckAfter = cutMs + 500;
  w.WaitFor(
      [&] {
        observe();
        if (renewedBefore.empty() && World::NowMs() >= renewCheckAfter) renewedBefore = LeaseSpec(w, "renewTime");
        return World::NowMs() >= cutMs + partition.count();
      },
      partition + 5s);
  cut.Heal();
  healedMs = World::NowMs();
  // Watched until a lost lease would have shown and the cluster is made, or the leader is gone.
  const int64_t until =
      std::max(healedMs + 5000, cutMs + std::chrono::duration_cast<std::chrono::milliseconds>(renew + 3 * retry).count() + 3000);
  w.WaitFor(
      [&] {
        observe();
        if (renewedMs == 0 && exitedMs == 0 && LeaseSpec(w, "holderIdentity") == pair.leaderId &&
            LeaseSpec(w, "renewTime") != renewedBefore) {
          renewedMs = World::NowMs();
        }
        if (doneMs == 0) doneMs = createdAt(askedMs) != 0 ? World::NowMs() : 0;
        return World::NowMs() >= until && (doneMs != 0 || exitedMs != 0) && (renewedMs != 0 || exitedMs != 0);
      },
      std::chrono::milliseconds(until - healedMs) + lease + 60s);
  const bool kept = exitedMs == 0 && lostMs == 0 && LeaseSpec(w, "holderIdentity") == pair.leaderId;

  // The worker's spans: from the held create to the next line, between lines, and from the last
  // to the create that got through (or to the leader's end).
  std::vector<int64_t> marks = {askedMs};
  for (int64_t m : linesMs) {
    if (m > askedMs) marks.push_back(m);
  }
  int64_t end = exitedMs != 0 ? (lostMs != 0 ? lostMs : exitedMs) : (doneMs != 0 ? createdAt(askedMs) : 0);
  if (end != 0) marks.push_back(end);
  int64_t longest = 0;
  for (size_t i = 1; i < marks.size(); ++i) longest = std::max(longest, marks[i] - marks[i - 1]);

  json result = {{"partitionS", partition.count() / 1000.0},
                 {"leaseTimings", timings},
                 {"manager", ManagerBin()},
                 {"leaseKept", kept},
                 {"healToRenewalMs", renewedMs != 0 ? json(renewedMs - healedMs) : json(nullptr)},
                 {"leaderLostAfterCutMs", lostMs != 0 ? json(lostMs - cutMs) : json(nullptr)},
                 {"standbyTookOverAfterCutMs", tookOverMs != 0 ? json(tookOverMs - cutMs) : json(nullptr)},
                 {"workerFailures", failures},
                 {"workerLongestHeldMs", longest},
                 {"workerHeldAtCutMs", cutMs - askedMs}};
  if (std::getenv("PARTITION_TRACE") != nullptr) std::printf("%s", trace.c_str());
  std::printf("RESULT %s\n", result.dump().c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace e2e
