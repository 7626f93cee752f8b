// Injectable clocks for rules that depend on time: the wall clock (token expiry, thresholds,
// windows) and the monotonic clock with waits on it (delays and back-off), so tests can move
// time instead of sleeping through it.
//
// Thread safety: RealClock is stateless; FakeClock guards its time and waiters with a mutex.
#ifndef PLATFORM_BASE_CLOCK_H_
#define PLATFORM_BASE_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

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

  // Runs fn once SteadyNow() reaches `when`: on the process's timer thread for the real clock, on
  // the thread that advances a fake one. fn runs with no lock of the clock held and must be
  // short (it delays every other timer). Returns the timer's id for CancelTimer
  // (0 when fn has already run).
  virtual uint64_t AddTimer(SteadyTime when, std::function<void()> fn) const;
  // Forgets a timer that has not fired yet. One that is firing at that moment may still be
  // running: fn must not rely on outliving its canceller.
  virtual void CancelTimer(uint64_t id) const;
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
  // Moves both clocks, runs the timers now due (in time order, on this thread) and wakes every
  // waiter, which then sees the new time. Once it returns, whatever the due timers do directly
  // (a context's deadline cancelling it) has happened.
  void Advance(std::chrono::nanoseconds d) {
    std::set<CondVar*> waiters;
    std::vector<std::function<void()>> due;
    {
      base::MutexLock lock(&mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
      for (const auto& waiter : waiters_) waiters.insert(waiter.first);
      for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= steady_;) {
        due.push_back(std::move(it->second));
        timer_due_.erase(it->first.second);
        it = timers_.erase(it);
      }
    }
    for (auto& fn : due) fn();
    for (CondVar* cv : waiters) cv->SignalAll();
  }

  // How many waits are blocked until a time still ahead. After an Advance, the threads it woke
  // count again only once they wait anew: a test waits for the count it expects to know they
  // have each finished their turn.
  size_t Sleepers() const {
    base::MutexLock lock(&mu_);
    size_t n = 0;
    for (const auto& [cv, deadline] : waiters_) n += deadline > steady_;
    return n;
  }

  SteadyTime SteadyNow() const override {
    base::MutexLock lock(&mu_);
    return steady_;
  }
  void WaitUntil(Mutex* mu, CondVar* cv, SteadyTime deadline) const override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::multimap<CondVar*, SteadyTime>::iterator me;
    {
      base::MutexLock lock(&mu_);
      if (steady_ >= deadline) return;
      me = waiters_.emplace(cv, deadline);
    }
    // An Advance between the check above and the wait below signals before anyone waits: the
    // short real bound turns that lost wake-up into a brief delay.
    cv->WaitFor(mu, std::chrono::milliseconds(20));
    base::MutexLock lock(&mu_);
    waiters_.erase(me);
  }

  // A timer already due runs at once, on the calling thread.
  uint64_t AddTimer(SteadyTime when, std::function<void()> fn) const override {
    {
      base::MutexLock lock(&mu_);
      uint64_t id = ++next_timer_;
      if (when > steady_) {
        timers_.emplace(std::make_pair(when, id), std::move(fn));
        timer_due_.emplace(id, when);
        return id;
      }
    }
    fn();
    return 0;
  }
  void CancelTimer(uint64_t id) const override {
    base::MutexLock lock(&mu_);
    auto it = timer_due_.find(id);
    if (it == timer_due_.end()) return;
    timers_.erase(std::make_pair(it->second, id));
    timer_due_.erase(it);
  }

 private:
  mutable base::Mutex mu_;
  TimePoint now_ ABSL_GUARDED_BY(mu_);
  SteadyTime steady_ ABSL_GUARDED_BY(mu_) = SteadyTime(std::chrono::hours(1));
  // Each wait in progress, with the time it waits for.
  mutable std::multimap<CondVar*, SteadyTime> waiters_ ABSL_GUARDED_BY(mu_);
  mutable std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> timers_ ABSL_GUARDED_BY(mu_);
  mutable std::map<uint64_t, SteadyTime> timer_due_ ABSL_GUARDED_BY(mu_);
  mutable uint64_t next_timer_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace base

#endif  // PLATFORM_BASE_CLOCK_H_
