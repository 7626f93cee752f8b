#include "platform/runtime/workqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/base/clock.h"
#include "test/util/wait.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

Request R(const std::string& name) { return {"ns", name}; }

TEST(WorkQueueTest, WaitingItemQueuedOnceAndProcessingItemRequeuedAfterDone) {
  WorkQueue q("");
  q.Add(R("a"));
  q.Add(R("a"));
  q.Add(R("b"));
  EXPECT_EQ(q.Len(), 2u);
  auto a = q.Get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a");
  q.Add(R("a"));  // while processing: not handed out again yet
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get()->name, "b");
  EXPECT_EQ(q.Len(), 0u);
  q.Done(*a);  // now it comes back once
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get()->name, "a");
}

// Delays run on the queue's clock: an item comes out when its time is reached, not before, and
// of several delays for one item the earliest wins.
TEST(WorkQueueTest, AddAfterEarlierTimeWinsOnTheQueuesClock) {
  auto clock = std::make_shared<base::FakeClock>();
  WorkQueue q("", DefaultControllerRateLimiter(), clock);
  q.AddAfter(R("a"), 1h);
  q.AddAfter(R("a"), 30min);
  q.AddAfter(R("a"), 2h);
  q.AddAfter(R("b"), 45min);
  EXPECT_EQ(q.Delayed(), 2u);
  clock->Advance(29min);
  EXPECT_EQ(q.Len(), 0u);
  clock->Advance(1min);
  ASSERT_TRUE(testutil::WaitUntil([&] { return q.Len() == 1; }));
  EXPECT_EQ(q.Get()->name, "a");
  EXPECT_EQ(q.Delayed(), 1u);  // b is still waiting for its own time
  clock->Advance(15min);
  ASSERT_TRUE(testutil::WaitUntil([&] { return q.Len() == 1; }));
  EXPECT_EQ(q.Get()->name, "b");
}

// A change is taken before a burst that was queued first; a bulk item added as a change moves
// ahead and is still queued once; a stream of changes lets one bulk item through every
// kChangesBeforeBulk; and an item processed while asked for again as a change comes back in the
// change lane.
TEST(WorkQueueTest, ChangesGoBeforeBulkWithoutStarvingIt) {
  WorkQueue q("");
  for (int i = 0; i < 20; ++i) q.AddBulk(R("bulk" + std::to_string(i)));
  q.Add(R("changed"));
  q.Add(R("bulk5"));   // moves to the change lane
  q.AddBulk(R("changed"));  // a bulk add never moves a change back
  EXPECT_EQ(q.Len(), 21u);
  auto next = [&] {
    auto item = q.Get();
    EXPECT_TRUE(item);
    q.Done(*item);
    return item ? item->name : "";
  };
  EXPECT_EQ(next(), "changed");
  EXPECT_EQ(next(), "bulk5");
  EXPECT_EQ(next(), "bulk0");
  EXPECT_EQ(q.Len(), 18u);

  // Changes keep coming: one bulk item after every kChangesBeforeBulk of them.
  std::vector<std::string> order;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i <= WorkQueue::kChangesBeforeBulk; ++i) q.Add(R("c" + std::to_string(round) + "-" + std::to_string(i)));
    for (int i = 0; i <= WorkQueue::kChangesBeforeBulk; ++i) order.push_back(next());
  }
  EXPECT_EQ(order[WorkQueue::kChangesBeforeBulk], "bulk1") << ::testing::PrintToString(order);
  EXPECT_EQ(std::count_if(order.begin(), order.end(), [](const std::string& n) { return n.starts_with("bulk"); }), 2)
      << ::testing::PrintToString(order);

  // Asked for as a change while it runs: after Done it is taken before the waiting bulk.
  WorkQueue fresh("");
  fresh.AddBulk(R("a"));
  fresh.AddBulk(R("b"));
  auto running = fresh.Get();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->name, "a");
  fresh.AddBulk(*running);
  fresh.Add(*running);
  EXPECT_EQ(fresh.Len(), 1u);
  fresh.Done(*running);
  EXPECT_EQ(fresh.Get()->name, "a");
  EXPECT_EQ(fresh.Get()->name, "b");
}

// Delayed items (requeue-after, back-off) join the bulk lane when due.
TEST(WorkQueueTest, DelayedItemsComeBackInTheBulkLane) {
  auto clock = std::make_shared<base::FakeClock>();
  WorkQueue q("", DefaultControllerRateLimiter(), clock);
  q.AddAfter(R("requeued"), 1min);
  clock->Advance(1min);
  ASSERT_TRUE(testutil::WaitUntil([&] { return q.Len() == 1; }));
  q.Add(R("changed"));
  EXPECT_EQ(q.Get()->name, "changed");
  EXPECT_EQ(q.Get()->name, "requeued");
}

TEST(WorkQueueTest, ShutDownReleasesGetAndDrainWaitsForDone) {
  WorkQueue q("");
  q.Add(R("a"));
  auto a = q.Get();
  // Timed from before the finisher starts: Done comes at least 30 ms after this.
  auto start = SteadyClock::now();
  std::thread finisher([&] {
    std::this_thread::sleep_for(30ms);
    q.Done(*a);
  });
  q.ShutDownWithDrain();
  EXPECT_GE(SteadyClock::now() - start, 25ms);
  finisher.join();
  EXPECT_FALSE(q.Get().has_value());
  q.Add(R("b"));  // ignored after shutdown
  EXPECT_EQ(q.Len(), 0u);
}

TEST(RateLimiterTest, ExponentialPerItemCappedAndForgotten) {
  ItemExponentialFailureRateLimiter l(5ms, 1000s);
  const std::chrono::milliseconds want[] = {5ms, 10ms, 20ms, 40ms, 80ms};
  for (auto w : want) EXPECT_EQ(l.When(R("a")), w);
  EXPECT_EQ(l.NumRequeues(R("a")), 5);
  EXPECT_EQ(l.When(R("b")), 5ms);  // per item
  for (int i = 0; i < 40; ++i) l.When(R("a"));
  EXPECT_EQ(l.When(R("a")), 1000s);
  l.Forget(R("a"));
  EXPECT_EQ(l.When(R("a")), 5ms);
}

TEST(RateLimiterTest, DefaultCombinesBucketAndBackOff) {
  auto l = DefaultControllerRateLimiter();
  // The burst of 100 distinct items passes with only the per-item 5 ms.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(l->When(R("item" + std::to_string(i))), 5ms);
  // Past the burst, the overall 10/s bucket dominates: about 100 ms per extra item.
  auto d = l->When(R("late1"));
  EXPECT_GT(d, 80ms);
  auto d2 = l->When(R("late2"));
  EXPECT_GT(d2, d);
}

}  // namespace
}  // namespace runtime
