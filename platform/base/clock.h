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
#include <optional>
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

// Timers in the order they fall due, for a clock to fire. Not thread-safe: its owner keeps it
// under its own lock and runs what PopDue hands out after releasing that lock.
class TimerQueue {
 public:
  uint64_t Add(SteadyTime when, std::function<void()> fn) {
    uint64_t id = ++next_id_;
    by_time_.emplace(std::make_pair(when, id), std::move(fn));
    due_.emplace(id, when);
    return id;
  }
  void Cancel(uint64_t id) {
    auto it = due_.find(id);
    if (it == due_.end()) return;
    by_time_.erase(std::make_pair(it->second, id));
    due_.erase(it);
  }
  std::optional<SteadyTime> Earliest() const {
    if (by_time_.empty()) return std::nullopt;
    return by_time_.begin()->first.first;
  }
  // The earliest timer's function, taken out of the queue, when it is due at `now`; else empty.
  std::function<void()> PopDue(SteadyTime now) {
    auto first = by_time_.begin();
    if (first == by_time_.end() || first->first.first > now) return nullptr;
    std::function<void()> fn = std::move(first->second);
    due_.erase(first->first.second);
    by_time_.erase(first);
    return fn;
  }

 private:
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> by_time_;
  std::map<uint64_t, SteadyTime> due_;
  uint64_t next_id_ = 0;
};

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
    std::vector<std::function<void()>> due;
    {
      base::MutexLock lock(&mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
      while (auto fn = timers_.PopDue(steady_)) due.push_back(std::move(fn));
    }
    for (auto& fn : due) fn();
    // Signalled under mu_: a waiter leaves waiters_ under mu_ before its condition variable can
    // go away, so every one signalled here is still alive.
    base::MutexLock lock(&mu_);
    for (const auto& waiter : waiters_) waiter.first->SignalAll();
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
      if (when > steady_) return timers_.Add(when, std::move(fn));
    }
    fn();
    return 0;
  }
  void CancelTimer(uint64_t id) const override {
    base::MutexLock lock(&mu_);
    timers_.Cancel(id);
  }

 private:
  mutable base::Mutex mu_;
  TimePoint now_ ABSL_GUARDED_BY(mu_);
  SteadyTime steady_ ABSL_GUARDED_BY(mu_) = SteadyTime(std::chrono::hours(1));
  // Each wait in progress, with the time it waits for.
  mutable std::multimap<CondVar*, SteadyTime> waiters_ ABSL_GUARDED_BY(mu_);
  mutable TimerQueue timers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace base

#endif  // PLATFORM_BASE_CLOCK_H_
