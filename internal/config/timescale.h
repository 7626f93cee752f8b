// Time compression for tests and demonstrations: every fixed wait of the controller (the 30 s
// requeue, the 15 min resync, the 60 s poll, the 5 min, 6 min and 1 h windows) goes through
// Scaled(), which multiplies it by the process-wide scale read once from AA_TIME_SCALE.
// Thresholds given on the command line are the operator's own and are never scaled.
//
// Thread safety: SetTimeScale is called once at start, before any other thread reads the scale;
// the scale is an atomic, so later reads from any thread are safe.
#ifndef INTERNAL_CONFIG_TIMESCALE_H_
#define INTERNAL_CONFIG_TIMESCALE_H_

#include <chrono>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"

namespace config {

inline constexpr char kTimeScaleEnv[] = "AA_TIME_SCALE";

// A decimal in (0, 1]; unset or empty reads as 1.
absl::StatusOr<double> ParseTimeScale(std::optional<std::string_view> text);

void SetTimeScale(double scale);
double TimeScale();

// The fixed wait d multiplied by the scale, never below one millisecond.
std::chrono::nanoseconds Scaled(std::chrono::nanoseconds d);

}  // namespace config

#endif  // INTERNAL_CONFIG_TIMESCALE_H_
