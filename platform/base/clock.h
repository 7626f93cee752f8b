// Injectable wall clock for rules that depend on time (token expiry, thresholds, windows).
//
// Thread safety: RealClock is stateless; FakeClock guards its time with a mutex.
#ifndef PLATFORM_BASE_CLOCK_H_
#define PLATFORM_BASE_CLOCK_H_

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/base/mutex.h"

namespace base {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  std::chrono::nanoseconds Since(TimePoint t) const { return Now() - t; }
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
  void Advance(std::chrono::nanoseconds d) {
    base::MutexLock lock(&mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }

 private:
  mutable base::Mutex mu_;
  TimePoint now_ ABSL_GUARDED_BY(mu_);
};

}  // namespace base

#endif  // PLATFORM_BASE_CLOCK_H_
