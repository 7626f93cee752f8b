// Go-style duration texts: "90s", "15m", "1h30m", "1.5h", "300ms", "0".
#ifndef PLATFORM_BASE_DURATION_H_
#define PLATFORM_BASE_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Parses a signed sequence of decimal numbers, each with an optional fraction and a unit among
// ns, us (or µs/μs), ms, s, m, h. "0" alone is accepted; any other number without a unit is an
// error, as is overflow. Errors read as Go's: `time: invalid duration "x"`,
// `time: missing unit in duration "5"`, `time: unknown unit "d" in duration "5d"`.
absl::StatusOr<Duration> ParseDuration(std::string_view text);

// Formats as Go's Duration.String: "10m0s", "1h30m0s", "1.5s", "300ms", "0s".
std::string FormatDuration(Duration d);

// Seconds as a double (for logs and metrics).
double DurationSeconds(Duration d);

}  // namespace base

#endif  // PLATFORM_BASE_DURATION_H_
