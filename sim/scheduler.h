// One thread that runs functions at given times (delayed replies, periodic watch upkeep), on the
// monotonic time of a clock: the real one by default, a fake one in tests (its advance brings
// what has fallen due).
//
// Thread-safe. Stop() (or the destructor) drops what has not run yet and joins the thread.
#ifndef SIM_SCHEDULER_H_
#define SIM_SCHEDULER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"

namespace sim {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Scheduler(std::shared_ptr<base::Clock> clock = base::RealClock())
      : clock_(std::move(clock)), thread_([this] { Loop(); }) {}
  ~Scheduler() { Stop(); }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The scheduler's clock's monotonic time.
  Clock::time_point Now() const { return clock_->SteadyNow(); }

  void At(Clock::time_point when, std::function<void()> fn) {
    base::MutexLock lock(&mu_);
    if (stopped_) return;
    tasks_.push(Task{when, seq_++, std::move(fn)});
    cv_.Signal();
  }
  void After(Clock::duration d, std::function<void()> fn) { At(Now() + d, std::move(fn)); }

  void Stop() {
    {
      base::MutexLock lock(&mu_);
      if (stopped_) return;
      stopped_ = true;
      cv_.Signal();
    }
    if (thread_.joinable()) thread_.join();
    base::MutexLock lock(&mu_);
    while (!tasks_.empty()) tasks_.pop();
  }

 private:
  struct Task {
    Clock::time_point when;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Task& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  void Loop() {
    base::MutexLock lock(&mu_);
    while (!stopped_) {
      if (tasks_.empty()) {
        cv_.Wait(&mu_);
        continue;
      }
      auto when = tasks_.top().when;
      if (clock_->SteadyNow() < when) {
        clock_->WaitUntil(&mu_, &cv_, when);
        continue;
      }
      auto fn = std::move(const_cast<Task&>(tasks_.top()).fn);
      tasks_.pop();
      mu_.Unlock();
      fn();
      mu_.Lock();
    }
  }

  // Constant after construction; declared before thread_, which starts using it at once.
  const std::shared_ptr<base::Clock> clock_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::priority_queue<Task, std::vector<Task>, std::greater<Task>> tasks_ ABSL_GUARDED_BY(mu_);
  uint64_t seq_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace sim

#endif  // SIM_SCHEDULER_H_
