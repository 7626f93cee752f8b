// A change made during a fleet-wide resync: how long it waits in the cluster controller's queue
// before its reconcile starts. One worker takes items and spends `cost` on each (the measured cost
// of one cluster's resync reconcile); the resync adds every cluster at once, as the channel
// source does; changes arrive at random moments of the resync, as the Cluster watch adds them.
// "one lane" is the queue as it was (every add in one first-in-first-out line); "two lanes" is the
// queue now (the resync in the bulk lane, the watch in the change lane).
//   queue_lanes_bench [CLUSTERS=10000] [COST_US=3000] [CHANGES=40]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/workqueue.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50_ms, p99_ms, max_ms, resync_s;
};

Figures Run(bool lanes, int clusters, std::chrono::microseconds cost, int changes) {
  runtime::WorkQueue queue("");
  std::mutex mu;
  std::map<std::string, Clock::time_point> changed_at;
  std::vector<double> waits_ms;
  std::atomic<int> left{clusters};
  const auto start = Clock::now();
  Clock::time_point resync_done;

  std::thread worker([&] {
    while (auto item = queue.Get()) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (auto it = changed_at.find(item->name); it != changed_at.end()) {
          waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
          changed_at.erase(it);
        }
      }
      // The reconcile's cost, spent as a real one spends it: mostly waiting on the network.
      std::this_thread::sleep_for(cost);
      if (item->namespace_ == "fleet" && --left == 0) resync_done = Clock::now();
      queue.Done(*item);
    }
  });

  for (int i = 0; i < clusters; ++i) {
    runtime::Request r{"fleet", "c" + std::to_string(i)};
    if (lanes) {
      queue.AddBulk(r);
    } else {
      queue.Add(r);
    }
  }
  // Changes spread over the resync's expected length.
  std::mt19937 rng(7);
  const auto span = cost * clusters;
  std::vector<std::chrono::microseconds> at;
  for (int i = 0; i < changes; ++i) {
    at.push_back(std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span.count() * 9 / 10)(rng)));
  }
  std::sort(at.begin(), at.end());
  for (int i = 0; i < changes; ++i) {
    std::this_thread::sleep_until(start + at[i]);
    const std::string name = "changed" + std::to_string(i);
    {
      std::lock_guard<std::mutex> l(mu);
      changed_at[name] = Clock::now();
    }
    queue.Add({"team", name});
  }
  while (left > 0 || queue.Len() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  queue.ShutDownWithDrain();
  worker.join();

  std::sort(waits_ms.begin(), waits_ms.end());
  auto pct = [&](double p) { return waits_ms[std::min(waits_ms.size() - 1, static_cast<size_t>(p * waits_ms.size()))]; };
  return {pct(0.5), pct(0.99), waits_ms.back(), std::chrono::duration<double>(resync_done - start).count()};
}

}  // namespace

int main(int argc, char** argv) {
  const int clusters = argc > 1 ? std::atoi(argv[1]) : 10000;
  const auto cost = std::chrono::microseconds(argc > 2 ? std::atoi(argv[2]) : 3000);
  const int changes = argc > 3 ? std::atoi(argv[3]) : 40;
  std::printf("%d clusters resynced, %.1f ms a reconcile, %d changes during the resync\n", clusters,
              cost.count() / 1000.0, changes);
  for (bool lanes : {false, true}) {
    Figures f = Run(lanes, clusters, cost, changes);
    std::printf("  %-9s change to reconcile: p50 %8.1f ms, p99 %8.1f ms, max %8.1f ms; resync %.1f s\n",
                lanes ? "two lanes" : "one lane", f.p50_ms, f.p99_ms, f.max_ms, f.resync_s);
  }
  return 0;
}
