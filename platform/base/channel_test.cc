/*
 * Tests the channel's hand-over between threads: a send waits for a receiver, an abandoned value
 * is withdrawn, concurrent sends each arrive, and closing ends both sides. One test drives its
 * deadline with a fake clock; the others use short real timeouts or none.
 */
#include "platform/base/channel.h"
#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, SendBlocksUntilReceived) {
  Channel<int> ch;
  // Without a receiver the send can only end by its deadline, which passes when the test says so.
  auto clock = std::make_shared<FakeClock>();
  auto [unreceived, cancel] = Context::WithTimeout(Context::Background(), 1s, clock);
  std::atomic<bool> sent{false};
  std::thread lonely([&, ctx = unreceived] {
    EXPECT_EQ(ch.Send(ctx, 7).code(), absl::StatusCode::kDeadlineExceeded)
        << "an unbuffered send must wait for a receiver";
    sent = true;
  });
  // This works whether or not the thread has reached Send yet: a send that starts after the
  // deadline finds the context done and withdraws its offer without waiting.
  clock->Advance(1s);
  lonely.join();

  std::thread sender([&] { EXPECT_TRUE(ch.Send(Context::Background(), 42).ok()); });
  auto got = ch.Receive(Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 42) << "the abandoned value is not delivered";
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, BothSidesCancellable) {
  Channel<int> ch;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(ch.Send(ctx, 1).code(), absl::StatusCode::kDeadlineExceeded);
  // The abandoned value is not delivered later.
  auto [rctx, rcancel] = Context::WithTimeout(Context::Background(), 20ms);
  // Had the first send left its offer queued, this would return 1 instead of timing out.
  EXPECT_EQ(ch.Receive(rctx).status().code(), absl::StatusCode::kDeadlineExceeded);
}

TEST(ChannelTest, ManySendersEachDeliveredOnce) {
  Channel<int> ch;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&ch, i] { EXPECT_TRUE(ch.Send(Context::Background(), i).ok()); });
  }
  // Arrival order depends on thread scheduling, so the test compares the sum 0+1+...+7 = 28, which
  // a lost value would change.
  int sum = 0;
  for (int i = 0; i < 8; ++i) sum += *ch.Receive(Context::Background());
  for (auto& t : senders) t.join();
  EXPECT_EQ(sum, 28);
}

TEST(ChannelTest, CloseReleasesBothSides) {
  Channel<int> ch;
  std::thread sender([&] { EXPECT_EQ(ch.Send(Context::Background(), 1).code(), absl::StatusCode::kFailedPrecondition); });
  // Gives the sender time to block, so that Close has a waiter to wake. A late sender sees the
  // closed flag and gets the same code.
  std::this_thread::sleep_for(10ms);
  ch.Close();
  sender.join();
  EXPECT_EQ(ch.Receive(Context::Background()).status().code(), absl::StatusCode::kFailedPrecondition);
}

}  // namespace
}  // namespace base
