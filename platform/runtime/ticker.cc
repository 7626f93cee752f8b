#include "platform/runtime/ticker.h"

#include <algorithm>

namespace runtime {

void RunTicker(const base::Context& ctx, std::chrono::nanoseconds period, const std::function<void()>& on_tick,
               const base::Clock& clock) {
  period = std::max<std::chrono::nanoseconds>(period, std::chrono::milliseconds(1));
  const base::SteadyTime start = clock.SteadyNow();
  int64_t tick = 1;
  for (;;) {
    const base::SteadyTime due = start + tick * period;
    if (!ctx.Sleep(due - clock.SteadyNow(), clock)) return;
    on_tick();
    if (ctx.Done()) return;
    const int64_t elapsed = (clock.SteadyNow() - start) / period;  // ticks due so far
    // Every tick up to `elapsed` fell due while on_tick ran: they merge into one, taken now.
    tick = elapsed > tick ? elapsed : tick + 1;
  }
}

}  // namespace runtime
