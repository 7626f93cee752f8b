#include "platform/base/clock.h"

#include <thread>

namespace base {
namespace {

class SystemClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// One thread for every timer on the real monotonic clock in the process.
class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* timers = new TimerThread();  // never destroyed: outlives static teardown
    return *timers;
  }

  uint64_t Add(SteadyTime when, std::function<void()> fn) {
    base::MutexLock lock(&mu_);
    std::optional<SteadyTime> earliest = timers_.Earliest();
    uint64_t id = timers_.Add(when, std::move(fn));
    if (!earliest || when < *earliest) cv_.Signal();
    return id;
  }

  void Cancel(uint64_t id) {
    base::MutexLock lock(&mu_);
    timers_.Cancel(id);
  }

 private:
  TimerThread() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    base::MutexLock lock(&mu_);
    for (;;) {
      std::optional<SteadyTime> due = timers_.Earliest();
      if (!due) {
        cv_.Wait(&mu_);
        continue;
      }
      std::function<void()> fn = timers_.PopDue(std::chrono::steady_clock::now());
      if (!fn) {
        cv_.WaitUntil(&mu_, *due);
        continue;
      }
      // Outside the lock: fn may cancel a context whose callbacks add or cancel timers, and
      // dropping what it captured may do the same.
      mu_.Unlock();
      fn();
      fn = nullptr;
      mu_.Lock();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  TimerQueue timers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

uint64_t Clock::AddTimer(SteadyTime when, std::function<void()> fn) const {
  return TimerThread::Get().Add(when, std::move(fn));
}

void Clock::CancelTimer(uint64_t id) const { TimerThread::Get().Cancel(id); }

const std::shared_ptr<Clock>& RealClock() {
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace base
