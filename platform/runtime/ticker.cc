#include "platform/runtime/ticker.h"

#include <algorithm>

namespace runtime {

void RunTicker(const base::Context& ctx, std::chrono::nanoseconds period, const std::function<void()>& on_tick) {
  using Clock = std::chrono::steady_clock;
  period = std::max<std::chrono::nanoseconds>(period, std::chrono::milliseconds(1));
  const Clock::time_point start = Clock::now();
  int64_t tick = 1;
  for (;;) {
    const Clock::time_point due = start + tick * period;
    if (!ctx.Sleep(due - Clock::now())) return;
    on_tick();
    if (ctx.Done()) return;
    const int64_t elapsed = (Clock::now() - start) / period;  // ticks due so far
    // Every tick up to `elapsed` fell due while on_tick ran: they merge into one, taken now.
    tick = elapsed > tick ? elapsed : tick + 1;
  }
}

}  // namespace runtime
