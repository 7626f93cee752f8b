/*
 * Paces reviews with a token bucket held as a single point in time, and samples the log of refused
 * requests. A refusal is counted under the lock and either written at once or left for one timer,
 * which flushes what has gathered when the interval ends. Lines are written and timers added or
 * cancelled outside the lock.
 */
#include "platform/runtime/review_decisions.h"

#include <algorithm>
#include <cmath>

namespace runtime {

TokenBucket::TokenBucket(double rate, int burst, base::SteadyTime now) : next_(now) {
  // Written as a negation so that a NaN rate also counts as no rate.
  if (!(rate > 0) || burst < 1) {
    never_ = true;
    return;
  }
  double ns = std::round(1e9 / rate);
  // A rate of 10 and burst of 20 give an interval of 100 ms and a tolerance of 1.9 s. The cap
  // keeps the cast in range for a tiny rate.
  interval_ = std::chrono::nanoseconds(static_cast<int64_t>(std::min(ns, 1e18)));
  tolerance_ = interval_ * (burst - 1);
}

bool TokenBucket::TryTake(base::SteadyTime now) {
  if (Wait(now) != std::chrono::nanoseconds::zero()) return false;
  // Idle time earns no more than a full burst, since a past next_ is pulled up to now. With the
  // numbers above, 20 takes at one instant move next_ 2 s ahead, so the next must wait 100 ms.
  next_ = std::max(next_, now) + interval_;
  return true;
}

std::chrono::nanoseconds TokenBucket::Wait(base::SteadyTime now) const {
  if (never_) return std::chrono::nanoseconds::max();
  // Full at `next_ - tolerance_ - interval_` or before; one take is there once next_ - now is
  // within the tolerance.
  auto ahead = std::max(next_, now) - now;
  return ahead > tolerance_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(ahead - tolerance_)
                            : std::chrono::nanoseconds::zero();
}

struct RefusalLog::State {
  const logging::Logger logger;
  const std::string review;
  const std::chrono::nanoseconds interval;
  const std::shared_ptr<base::Clock> clock;

  base::Mutex mu;
  uint64_t pending ABSL_GUARDED_BY(mu) = 0;        // refused since the last line
  std::optional<base::SteadyTime> last ABSL_GUARDED_BY(mu);  // when the last line was written
  bool armed ABSL_GUARDED_BY(mu) = false;           // a timer will write the pending count
  uint64_t timer ABSL_GUARDED_BY(mu) = 0;

  // Reads only constant members, so it needs no lock.
  void Write(uint64_t refused, std::optional<std::chrono::nanoseconds> over) const {
    if (over) {
      logger.Info(kMessage, "review", review, "refused", refused, "overSeconds", *over);
    } else {
      logger.Info(kMessage, "review", review, "refused", refused);
    }
  }
};

RefusalLog::RefusalLog(logging::Logger logger, std::string review, std::chrono::nanoseconds interval,
                       std::shared_ptr<base::Clock> clock)
    : state_(new State{std::move(logger), std::move(review), interval, clock ? std::move(clock) : base::RealClock()}) {}

RefusalLog::~RefusalLog() {
  uint64_t timer;
  {
    base::MutexLock lock(&state_->mu);
    timer = state_->armed ? state_->timer : 0;
  }
  if (timer != 0) state_->clock->CancelTimer(timer);
}

void RefusalLog::Refused() {
  State& s = *state_;
  uint64_t write = 0;
  std::optional<std::chrono::nanoseconds> over;
  std::optional<base::SteadyTime> arm;
  {
    base::MutexLock lock(&s.mu);
    ++s.pending;
    base::SteadyTime now = s.clock->SteadyNow();
    // With a 10 s interval, a refusal at 0 s is written at once; those at 3 s and 4 s wait for the
    // timer at 10 s, which writes 2.
    if (!s.last || now - *s.last >= s.interval) {
      // The first after a quiet interval, or a timer running late: what is pending, now.
      write = s.pending;
      if (s.last) over = now - *s.last;
      s.pending = 0;
      s.last = now;
    } else if (!s.armed) {
      // Set under the lock, before the timer exists, so that concurrent refusals don't add a
      // second one.
      s.armed = true;
      arm = *s.last + s.interval;
    }
  }
  if (write > 0) s.Write(write, over);
  if (arm) {
    // A weak handle lets the state go with its log; a timer that fires later finds nothing and
    // does nothing.
    std::weak_ptr<State> weak = state_;
    uint64_t id = s.clock->AddTimer(*arm, [weak] {
      if (auto state = weak.lock()) Flush(state);
    });
    base::MutexLock lock(&s.mu);
    if (s.armed) s.timer = id;  // not when it has already fired
  }
}

void RefusalLog::Flush(const std::shared_ptr<State>& state) {
  State& s = *state;
  uint64_t refused;
  std::chrono::nanoseconds over{0};
  {
    base::MutexLock lock(&s.mu);
    s.armed = false;
    s.timer = 0;
    refused = s.pending;
    s.pending = 0;
    base::SteadyTime now = s.clock->SteadyNow();
    if (s.last) over = now - *s.last;
    s.last = now;
  }
  // Zero when a refusal at or past the deadline took the lock first and wrote the count itself.
  if (refused > 0) s.Write(refused, over);
}

}  // namespace runtime
