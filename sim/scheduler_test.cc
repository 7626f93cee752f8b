#include "sim/scheduler.h"

#include <gtest/gtest.h>

#include <thread>

namespace sim {
namespace {

using namespace std::chrono_literals;

// Tasks run in the order of their times (equal times: the order they were given), each only once
// the scheduler's clock has reached it.
TEST(SchedulerTest, RunsTasksInTimeOrderAsItsClockReachesThem) {
  auto clock = std::make_shared<base::FakeClock>();
  Scheduler scheduler(clock);
  base::Mutex mu;
  std::vector<int> ran;
  auto add = [&](std::chrono::milliseconds after, int id) {
    scheduler.After(after, [&mu, &ran, id] {
      base::MutexLock lock(&mu);
      ran.push_back(id);
    });
  };
  auto ranSoFar = [&](const std::vector<int>& want) {
    for (int i = 0; i < 1000; ++i) {
      {
        base::MutexLock lock(&mu);
        if (ran == want) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };

  add(2s, 3);
  add(1s, 1);
  add(1s, 2);
  add(0s, 0);
  ASSERT_TRUE(ranSoFar({0}));
  clock->Advance(999ms);
  {
    base::MutexLock lock(&mu);
    EXPECT_EQ(ran, std::vector<int>{0}) << "nothing before its time";
  }
  clock->Advance(1ms);
  ASSERT_TRUE(ranSoFar({0, 1, 2}));
  clock->Advance(1s);
  ASSERT_TRUE(ranSoFar({0, 1, 2, 3}));

  // Stop drops what has not run; nothing is taken after it.
  add(1s, 4);
  scheduler.Stop();
  add(0s, 5);
  clock->Advance(1s);
  base::MutexLock lock(&mu);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace sim
