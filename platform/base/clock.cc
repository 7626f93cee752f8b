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
    uint64_t id = ++next_id_;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, id), std::move(fn));
    due_.emplace(id, when);
    if (earliest) cv_.Signal();
    return id;
  }

  void Cancel(uint64_t id) {
    base::MutexLock lock(&mu_);
    auto it = due_.find(id);
    if (it == due_.end()) return;
    entries_.erase(std::make_pair(it->second, id));
    due_.erase(it);
  }

 private:
  TimerThread() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    base::MutexLock lock(&mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.Wait(&mu_);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be erased while the lock is released inside the wait.
      const SteadyTime due = first->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.WaitUntil(&mu_, due);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      due_.erase(first->first.second);
      entries_.erase(first);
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
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> entries_ ABSL_GUARDED_BY(mu_);
  std::map<uint64_t, SteadyTime> due_ ABSL_GUARDED_BY(mu_);
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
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
