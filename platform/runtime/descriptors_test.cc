/*
 * Checks how connection caps are derived from a descriptor limit, and that raising the process's
 * soft limit reaches the hard one, up to a ceiling of 2^20.
 */
#include "platform/runtime/descriptors.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace runtime {
namespace {

TEST(ConnectionCapsFor, LeavesMostDescriptorsToTheProcessAndRoomToTheProbePort) {
  struct Case {
    uint64_t limit;
    // From 64 to 1024 the two caps add up to a quarter of the limit: 128 gives 24 + 8 = 32.
    size_t metrics, probe;
  } cases[] = {
      {0, 256, 64},          // unknown: the defaults
      {32, 4, 4},            // the floor: each server can still answer
      {64, 12, 4},
      {128, 24, 8},
      {1024, 192, 64},
      {4096, 256, 64},       // plenty: no more than the defaults
      {uint64_t{1} << 20, 256, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ConnectionCaps caps = ConnectionCapsFor(c.limit, 256, 64);
    EXPECT_EQ(caps.metrics, c.metrics);
    EXPECT_EQ(caps.probe, c.probe);
    // A limit of 0 yields 256 + 64, which no quarter of it could cover.
    if (c.limit >= 64) {
      EXPECT_LE(caps.metrics + caps.probe, c.limit / 4);
    }
  }
}

TEST(RaiseOpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower";
  // Only the soft limit changes; an unprivileged process could not raise a lowered hard limit
  // again.
  rlimit lowered = saved;
  lowered.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised.ok()) << raised.status();
  EXPECT_EQ(raised->before, 32u);
  uint64_t hard = saved.rlim_max == RLIM_INFINITY ? uint64_t{1} << 20 : std::min<uint64_t>(saved.rlim_max, 1 << 20);
  EXPECT_EQ(raised->now, hard);
  EXPECT_EQ(CurrentOpenFileLimit(), hard);
  // Limits are process-wide, so later tests would inherit the change.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace runtime
