#include "platform/runtime/workqueue.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(WorkQueueTest, AddAfterEarlierTimeWins) {
  WorkQueue q("");
  q.AddAfter(R("a"), 1h);
  q.AddAfter(R("a"), 30ms);
  q.AddAfter(R("a"), 2h);
  auto start = SteadyClock::now();
  auto got = q.Get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "a");
  EXPECT_GE(SteadyClock::now() - start, 25ms);
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

TEST(WorkQueueTest, ShutDownReleasesGetAndDrainWaitsForDone) {
  WorkQueue q("");
  q.Add(R("a"));
  auto a = q.Get();
  std::thread finisher([&] {
    std::this_thread::sleep_for(30ms);
    q.Done(*a);
  });
  auto start = SteadyClock::now();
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
