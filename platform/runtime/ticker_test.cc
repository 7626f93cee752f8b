// The ticker on a fake clock: ticks come only as the clock is advanced, so the schedule is exact.
#include "platform/runtime/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Polls cond (set by another thread) for up to 10 s of real time.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  return cond();
}

TEST(TickerTest, TicksOnePeriodApartMergesTicksMissedWhileBusyAndStopsWithItsContext) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> ticks{0};
  std::thread ticker([&, ctx = ctx] {
    RunTicker(ctx, 10s, [&] {
      // The second tick takes 25 s: the ticks due at 30 s and 40 s fall due meanwhile.
      if (++ticks == 2) clock.Advance(25s);
    }, clock);
  });
  // A tick needs the clock: none can come before it is advanced to the next period.
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; })) << "the ticker waits for its first period";
  clock.Advance(9s);
  EXPECT_EQ(ticks.load(), 0) << "never at once, nor before a whole period";
  clock.Advance(1s);  // 10 s
  ASSERT_TRUE(Eventually([&] { return ticks == 1 && clock.Sleepers() == 1; }));

  clock.Advance(10s);  // 20 s; the tick itself moves the clock to 45 s
  ASSERT_TRUE(Eventually([&] { return ticks == 3 && clock.Sleepers() == 1; }))
      << "the two missed ticks merge into one, taken as soon as the busy one returns";
  EXPECT_EQ(ticks.load(), 3);
  clock.Advance(4s);  // 49 s
  EXPECT_EQ(ticks.load(), 3) << "the schedule keeps to whole periods from the start";
  clock.Advance(1s);  // 50 s
  ASSERT_TRUE(Eventually([&] { return ticks == 4 && clock.Sleepers() == 1; }));

  // Cancelled while waiting: it returns without the clock moving.
  cancel();
  ticker.join();
  EXPECT_EQ(ticks.load(), 4);
}

}  // namespace
}  // namespace runtime
