// Time compression for tests and demonstrations. The process entry reads AA_TIME_SCALE once and
// hands the resulting TimeScale to every component with a fixed wait (the 30 s requeue, the 15 min
// resync, the 60 s poll, the 5 min, 6 min and 1 h windows, the one-minute bound on dropping
// refused tokens), which multiplies the wait by it. Thresholds given on the command line are the
// operator's own and are never scaled.
//
// AA_LEASE_TIMINGS, read the same way, replaces the leader election's lease timings so that a test
// of failover between two processes need not wait out the product's 75 s lease.
//
// Thread safety: TimeScale and LeaseTimings are plain values.
#ifndef INTERNAL_CONFIG_TIMESCALE_H_
#define INTERNAL_CONFIG_TIMESCALE_H_

#include <chrono>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"

namespace config {

inline constexpr char kTimeScaleEnv[] = "AA_TIME_SCALE";
inline constexpr char kLeaseTimingsEnv[] = "AA_LEASE_TIMINGS";

// A decimal in (0, 1]; unset or empty reads as 1.
absl::StatusOr<double> ParseTimeScale(std::optional<std::string_view> text);

// The factor applied to fixed waits; 1 (the default) leaves them as they are.
class TimeScale {
 public:
  TimeScale() = default;
  explicit TimeScale(double factor) : factor_(factor) {}

  double factor() const { return factor_; }
  // The fixed wait d multiplied by the factor, never below one millisecond (d itself at 1).
  std::chrono::nanoseconds Scaled(std::chrono::nanoseconds d) const;

 private:
  double factor_ = 1.0;
};

// The leader election's lease duration, renew deadline and retry period.
struct LeaseTimings {
  std::chrono::milliseconds lease_duration;
  std::chrono::milliseconds renew_deadline;
  std::chrono::milliseconds retry_period;
};

// "LEASE,RENEW,RETRY", three durations ("8s,6s,1s") with LEASE > RENEW > RETRY >= 1ms; unset or
// empty: none.
absl::StatusOr<std::optional<LeaseTimings>> ParseLeaseTimings(std::optional<std::string_view> text);

// What the process entry read of its environment about time, for the manager setup.
struct ProcessTiming {
  TimeScale scale;
  std::optional<LeaseTimings> lease;  // none: the product's own timings
};

}  // namespace config

#endif  // INTERNAL_CONFIG_TIMESCALE_H_
