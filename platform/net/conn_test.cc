#include "platform/net/conn.h"

#include <gtest/gtest.h>

#include <chrono>

namespace net {
namespace {

using namespace std::chrono_literals;

// Name resolution runs on a helper thread; a context that is already over, or ends while the
// lookup runs, must end the dial instead of leaving it waiting forever.
TEST(DialTest, CancelledAndExpiringContextsAlwaysEndTheDial) {
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    if (i % 3 == 0) cancel();
    auto [timed, stop] = base::Context::WithTimeout(ctx, std::chrono::microseconds(i % 200));
    auto conn = DialTcp(timed, "localhost:1");
    EXPECT_FALSE(conn.ok());
    stop();
    cancel();
  }
}

}  // namespace
}  // namespace net
