// Injectable clocks for rules that depend on time: the wall clock (token expiry, thresholds,
// windows) and the monotonic clock with waits on it (delays and back-off), so tests can move
// time instead of sleeping through it.
//
// Thread safety: RealClock is stateless; FakeClock guards its time and waiters with a mutex.
#ifndef PLATFORM_BASE_CLOCK_H_
#define PLATFORM_BASE_CLOCK_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "platform/base/mutex.h"

namespace base {

using TimePoint = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  std::chrono::nanoseconds Since(TimePoint t) const { return Now() - t; }

  // Monotonic time, for delays.
  virtual SteadyTime SteadyNow() const { return std::chrono::steady_clock::now(); }
  // Waits on cv (mu held) until woken or until SteadyNow() reaches deadline. Like any condition
  // wait it may return early: callers re-check their condition and the time.
  virtual void WaitUntil(Mutex* mu, CondVar* cv, SteadyTime deadline) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    cv->WaitUntil(mu, deadline);
  }
};

// The process's real clock (shared, never destroyed).
const std::shared_ptr<Clock>& RealClock();

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1767225600))) : now_(start) {}
  TimePoint Now() const override {
    base::MutexLock lock(&mu_);
    return now_;
  }
  void Set(TimePoint t) {
    base::MutexLock lock(&mu_);
    now_ = t;
  }
  // Moves both clocks and wakes every waiter, which then sees the new time.
  void Advance(std::chrono::nanoseconds d) {
    std::set<CondVar*> waiters;
    {
      base::MutexLock lock(&mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
      waiters.insert(waiters_.begin(), waiters_.end());
    }
    for (CondVar* cv : waiters) cv->SignalAll();
  }

  SteadyTime SteadyNow() const override {
    base::MutexLock lock(&mu_);
    return steady_;
  }
  void WaitUntil(Mutex* mu, CondVar* cv, SteadyTime deadline) const override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    {
      base::MutexLock lock(&mu_);
      if (steady_ >= deadline) return;
      waiters_.insert(cv);
    }
    // An Advance between the check above and the wait below signals before anyone waits: the
    // short real bound turns that lost wake-up into a brief delay.
    cv->WaitFor(mu, std::chrono::milliseconds(20));
    base::MutexLock lock(&mu_);
    waiters_.erase(waiters_.find(cv));
  }

 private:
  mutable base::Mutex mu_;
  TimePoint now_ ABSL_GUARDED_BY(mu_);
  SteadyTime steady_ ABSL_GUARDED_BY(mu_) = SteadyTime(std::chrono::hours(1));
  mutable std::multiset<CondVar*> waiters_ ABSL_GUARDED_BY(mu_);
};

}  // namespace base

#endif  // PLATFORM_BASE_CLOCK_H_
