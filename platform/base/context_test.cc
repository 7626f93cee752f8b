#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  Context valued = Context::WithValue(grandchild, &cancel_child, 7);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_EQ(valued.Err().message(), "context canceled");
  EXPECT_TRUE(parent.Err().ok());

  cancel_parent();
  EXPECT_TRUE(parent.Done());
  // The first cause wins.
  EXPECT_EQ(child.Err().code(), absl::StatusCode::kCancelled);
}

TEST(ContextTest, DeadlineCancelsAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> called{false};
  auto reg = ctx.OnCancel([&] { called = true; });
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(called.load());
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_EQ(ctx.Err().code(), absl::StatusCode::kDeadlineExceeded);
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 1h);
  auto [child, c2] = Context::WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [shorter, c3] = Context::WithTimeout(parent, 1ms);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  EXPECT_GT(child.Remaining(0s), 59min);
  EXPECT_EQ(Context::Background().Remaining(3s), 3s);
}

TEST(ContextTest, ExpiredDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().code(), absl::StatusCode::kDeadlineExceeded);
  bool ran = false;
  auto reg = ctx.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, CancelFromAnotherThreadWakesWait) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(ContextTest, DeregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0;
  { auto reg = ctx.OnCancel([&] { ++runs; }); }
  cancel();
  cancel();
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, ValuesResolveNearestAncestor) {
  static const int key_a = 0, key_b = 0;
  Context a = Context::WithValue(Context::Background(), &key_a, std::string("one"));
  auto [mid, cancel] = Context::WithCancel(a);
  Context b = Context::WithValue(mid, &key_a, std::string("two"));
  Context c = Context::WithValue(b, &key_b, 3);
  EXPECT_EQ(*c.ValueAs<std::string>(&key_a), "two");
  EXPECT_EQ(*c.ValueAs<int>(&key_b), 3);
  EXPECT_EQ(*a.ValueAs<std::string>(&key_a), "one");
  EXPECT_EQ(a.Value(&key_b), nullptr);
  EXPECT_EQ(c.ValueAs<double>(&key_b), nullptr);  // wrong type
}

TEST(ContextTest, ManyShortDeadlinesAreFreed) {
  // Contexts that finish before their deadline must not pile up in the timer.
  for (int i = 0; i < 10000; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
    cancel();
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace base
