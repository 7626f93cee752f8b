// A fixed-period ticker for background tasks: the first tick comes one period after the start,
// never at once; ticks that fall due while `on_tick` runs merge into one, which runs as soon as
// `on_tick` returns (as a ticker whose channel holds one tick does). No jitter. Periods are
// measured on `clock`'s monotonic time, so a fake clock's advance brings the ticks.
#ifndef PLATFORM_RUNTIME_TICKER_H_
#define PLATFORM_RUNTIME_TICKER_H_

#include <chrono>
#include <functional>

#include "platform/base/clock.h"
#include "platform/base/context.h"

namespace runtime {

// Runs until ctx ends; returns at once when it does, also while waiting for a tick.
void RunTicker(const base::Context& ctx, std::chrono::nanoseconds period, const std::function<void()>& on_tick,
               const base::Clock& clock = *base::RealClock());

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_TICKER_H_
