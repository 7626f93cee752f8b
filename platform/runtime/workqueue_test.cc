#include "platform/runtime/workqueue.h"

#include <gtest/gtest.h>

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
