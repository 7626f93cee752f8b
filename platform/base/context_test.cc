/*
 * Checks how contexts end and what they carry: cancellation travels from a context to those
 * derived from it, deadlines pass on the real clock or on a FakeClock, and values are looked up
 * through ancestors. The tests derive chains from Background(), end a link by calling its cancel
 * function, waiting for its deadline or advancing the fake clock, then read Done(), Err() and what
 * callbacks or sleeping threads recorded. Real-time tests use generous bounds or wait for an
 * event, while fake-clock tests compare exact durations.
 */
#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/base/clock.h"
#include "test/util/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  // The key is just a unique address, here borrowed from a local. This context has no cancel
  // function of its own, so its ending shows that cancellation passes through value contexts too.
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
  // Sleep returns false when the context ends before the full time. The 5s bound leaves room for a
  // slow machine yet still fails if the sleep runs its whole 10s.
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  // Cancellation wakes the sleeper and runs the callbacks from the timer's thread; the sleeper
  // may be back before every callback has run.
  EXPECT_TRUE(testutil::WaitUntil([&] { return called.load(); }));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_EQ(ctx.Err().code(), absl::StatusCode::kDeadlineExceeded);
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 1h);
  // The 2h request is cut to the parent's 1h, giving the very same time point, whereas the 1ms
  // request below is earlier and stands.
  auto [child, c2] = Context::WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [shorter, c3] = Context::WithTimeout(parent, 1ms);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  EXPECT_GT(child.Remaining(0s), 59min);
  // Without a deadline, Remaining returns its argument, which is why the fallback of 0s above
  // cannot hide a missing deadline.
  EXPECT_EQ(Context::Background().Remaining(3s), 3s);
}

TEST(ContextTest, ExpiredDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().code(), absl::StatusCode::kDeadlineExceeded);
  bool ran = false;
  // On a context that is already done the callback runs before OnCancel returns, so a plain bool
  // can be read straight away.
  auto reg = ctx.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, CancelFromAnotherThreadWakesWait) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init-capture gives the thread its own copy; before C++20 a lambda cannot capture a
  // structured binding by name.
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
  // The registration went out of scope in the block above, which removed the callback. The second
  // call shows that cancelling twice is allowed.
  cancel();
  cancel();
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, ValuesResolveNearestAncestor) {
  // Keys are compared by address, not content: both hold 0 yet stay distinct because they are
  // separate objects.
  static const int key_a = 0, key_b = 0;
  Context a = Context::WithValue(Context::Background(), &key_a, std::string("one"));
  auto [mid, cancel] = Context::WithCancel(a);
  Context b = Context::WithValue(mid, &key_a, std::string("two"));
  Context c = Context::WithValue(b, &key_b, 3);
  // The chain is c, b, mid, a. The search from c meets "two" at b before it could reach "one" at
  // a.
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
  // After 10000 cancelled one-hour entries the timer must still serve a short deadline, or Wait
  // would not return in time.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
}

// Deadlines on a fake clock pass only when it is advanced, and then the context is done the
// moment Advance returns: the error, the callbacks and the early wake-up of a sleeper all follow.
TEST(ContextTest, FakeClockDeadlines) {
  struct Case {
    const char* name;
    std::chrono::seconds timeout;
    std::chrono::seconds advance;
    bool done;
  };
  // The deadline itself counts as passed: 10s advanced on a 10s timeout is done, while 9s leaves
  // 1s.
  const Case cases[] = {
      {"short of the deadline", 10s, 9s, false},
      {"at the deadline", 10s, 10s, true},
      {"well past it", 10s, 1h, true},
      {"a zero timeout", 0s, 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.timeout, clock);
    ASSERT_TRUE(ctx.Deadline().has_value());
    EXPECT_EQ(*ctx.Deadline(), clock->SteadyNow() + c.timeout);
    std::atomic<bool> called{false};
    auto reg = ctx.OnCancel([&] { called = true; });
    // Starts as true so that false at the end can only come from a Sleep that returned early.
    std::atomic<bool> slept_through{true};
    // This Sleep is given no clock and so lasts a real hour unless the context ends, whatever the
    // fake clock does.
    std::thread sleeper([&, ctx = ctx] { slept_through = ctx.Sleep(1h); });
    clock->Advance(c.advance);

    EXPECT_EQ(ctx.Done(), c.done);
    EXPECT_EQ(called.load(), c.done);
    // Remaining stops at zero: a 10s timeout after an advance of 1h gives 0s, not a negative time.
    // The 9s case gives 10s - 9s = 1s.
    EXPECT_EQ(ctx.Remaining(1h), c.done ? 0s : c.timeout - c.advance);
    if (c.done) {
      EXPECT_EQ(ctx.Err().code(), absl::StatusCode::kDeadlineExceeded);
      EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
    } else {
      EXPECT_TRUE(ctx.Err().ok());
      cancel();  // ends the real-time sleep
    }
    sleeper.join();
    EXPECT_FALSE(slept_through.load());
  }
}

// Two clocks do not mix: each context reports the deadline of its own clock, and its parent's
// deadline on the other clock still ends it.
TEST(ContextTest, DeadlinesOnTwoClocks) {
  auto clock = std::make_shared<FakeClock>();
  auto [fake_parent, c1] = Context::WithTimeout(Context::Background(), 10s, clock);
  auto [same_clock, c2] = Context::WithTimeout(fake_parent, 20s, clock);
  EXPECT_EQ(same_clock.Deadline(), fake_parent.Deadline()) << "never later than its parent";
  auto [real_child, c3] = Context::WithTimeout(fake_parent, 1h);
  EXPECT_GT(real_child.Remaining(0s), 59min);
  auto [real_parent, c4] = Context::WithTimeout(Context::Background(), 1h);
  auto [fake_child, c5] = Context::WithTimeout(real_parent, 5s, clock);
  EXPECT_EQ(fake_child.Remaining(0s), 5s);
  auto [cancellable, c6] = Context::WithCancel(fake_child);
  EXPECT_EQ(cancellable.Deadline(), fake_child.Deadline()) << "inherits its parent's clock";

  // Fake time 5s ends fake_child and, through it, cancellable. Cancellation does not climb to
  // real_parent, and fake_parent still has 5s left, so real_child lives on.
  clock->Advance(5s);
  EXPECT_TRUE(cancellable.Done());
  EXPECT_FALSE(real_parent.Done());
  EXPECT_FALSE(real_child.Done());
  // Now at 10s, fake_parent's deadline passes and takes real_child with it, although that child's
  // own deadline is almost a real hour away.
  clock->Advance(5s);
  EXPECT_TRUE(real_child.Done());
  EXPECT_EQ(real_child.Err().message(), "context deadline exceeded");
}

// A sleep measured on a fake clock ends when the clock has moved by its length, and early when
// its context is cancelled.
TEST(ContextTest, SleepOnAFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // -1 means the sleep has not returned, 1 that it ran its full length, 0 that it was cut short.
  std::atomic<int> result{-1};
  std::thread sleeper([&, ctx = ctx] { result = ctx.Sleep(5s, *clock); });
  // The sleeper must be on the clock before it moves. Otherwise the 5s would count from the later
  // time and the advances below would not finish the sleep.
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock->Sleepers() == 1; }));
  clock->Advance(4s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock->Sleepers() == 1; }));
  EXPECT_EQ(result.load(), -1);
  clock->Advance(1s);
  sleeper.join();
  EXPECT_EQ(result.load(), 1);

  // The context is still live, so it can be used again; this time the clock stands still and only
  // cancel() can end the sleep.
  std::thread cut([&, ctx = ctx] { result = ctx.Sleep(5s, *clock); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock->Sleepers() == 1; }));
  cancel();
  cut.join();
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
}  // namespace base
