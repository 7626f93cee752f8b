#include "internal/config/timescale.h"

#include <atomic>
#include <cmath>
#include <string>

#include "platform/base/status.h"

namespace config {
namespace {
std::atomic<double> g_scale{1.0};
}  // namespace

absl::StatusOr<double> ParseTimeScale(std::optional<std::string_view> text) {
  if (!text || text->empty()) return 1.0;
  std::string s(*text);
  // Plain decimals only: no signs, exponents, hexadecimal, "inf" or "nan".
  bool digit = false, dot = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return base::Errorf("invalid {} {:?}: want a decimal in (0, 1]", kTimeScaleEnv, s);
    }
  }
  double v = digit ? std::strtod(s.c_str(), nullptr) : 0;
  if (!digit || !std::isfinite(v) || v <= 0 || v > 1) {
    return base::Errorf("invalid {} {:?}: want a decimal in (0, 1]", kTimeScaleEnv, s);
  }
  return v;
}

void SetTimeScale(double scale) { g_scale.store(scale, std::memory_order_relaxed); }
double TimeScale() { return g_scale.load(std::memory_order_relaxed); }

std::chrono::nanoseconds Scaled(std::chrono::nanoseconds d) {
  double scale = TimeScale();
  if (scale == 1.0) return d;
  auto scaled = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * scale));
  return std::max<std::chrono::nanoseconds>(scaled, std::chrono::milliseconds(1));
}

}  // namespace config
