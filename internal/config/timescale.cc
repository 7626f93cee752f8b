/*
 * Turns two environment texts into checked values and scales fixed waits. Both parsers take unset
 * and empty as "no setting" and answer other malformed text with an error naming the variable, so
 * a typo never falls back to real timings unnoticed.
 */
#include "internal/config/timescale.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/status.h"

namespace config {

absl::StatusOr<double> ParseTimeScale(std::optional<std::string_view> text) {
  if (!text || text->empty()) return 1.0;
  std::string s(*text);
  // Plain decimals only: no signs, exponents, hexadecimal, "inf" or "nan".
  bool digit = false, dot = false;
  // Checked by hand because strtod alone would read "0.5s" as 0.5 and ignore the rest.
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return base::Errorf("invalid {} {:?}: want a decimal in (0, 1]", kTimeScaleEnv, s);
    }
  }
  // A lone "." passes the loop, so the digit flag is what refuses it.
  double v = digit ? std::strtod(s.c_str(), nullptr) : 0;
  if (!digit || !std::isfinite(v) || v <= 0 || v > 1) {
    return base::Errorf("invalid {} {:?}: want a decimal in (0, 1]", kTimeScaleEnv, s);
  }
  return v;
}

std::chrono::nanoseconds TimeScale::Scaled(std::chrono::nanoseconds d) const {
  // Returning early spares the default both the rounding through double and the floor: 1ns stays
  // 1ns.
  if (factor_ == 1.0) return d;
  auto scaled = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * factor_));
  return std::max<std::chrono::nanoseconds>(scaled, std::chrono::milliseconds(1));
}

absl::StatusOr<std::optional<LeaseTimings>> ParseLeaseTimings(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  const std::string s(*text);
  auto refuse = [&] {
    return base::Errorf("invalid {} {:?}: want LEASE,RENEW,RETRY durations with LEASE > RENEW > RETRY >= 1ms",
                        kLeaseTimingsEnv, s);
  };
  std::vector<std::chrono::milliseconds> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string_view part = std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    absl::StatusOr<base::Duration> d = base::ParseDuration(part);
    if (!d.ok()) return refuse();
    // Fractions of a millisecond are dropped before the order is checked, so 2.5ms and 2.2ms count
    // as equal and are refused.
    parts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*d));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The count comes first, since the later tests index the vector.
  if (parts.size() != 3 || parts[2] < std::chrono::milliseconds(1) || parts[1] <= parts[2] || parts[0] <= parts[1]) {
    return refuse();
  }
  return LeaseTimings{parts[0], parts[1], parts[2]};
}

}  // namespace config
