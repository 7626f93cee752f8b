/*
 * Converts between nanosecond durations and texts such as "1h30m". Parsing sums number-and-unit
 * pairs as an unsigned magnitude and applies the sign last; formatting takes the magnitude apart
 * again into fraction, seconds, minutes and hours. Working unsigned lets both directions handle
 * INT64_MIN, whose magnitude does not fit in int64_t.
 */
#include "platform/base/duration.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/base/status.h"

namespace base {
namespace {

absl::Status Invalid(std::string_view orig) {
  return absl::InvalidArgumentError(fmt::format("time: invalid duration \"{}\"", orig));
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
// Matched against the whole unit text, so "ms" is not mistaken for "m". Each nanos value must be
// nonzero, since the lookup uses 0 for "not found".
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},          {"\xc2\xb5s", 1000}, {"\xce\xbcs", 1000},
    {"ms", 1000000},     {"s", 1000000000ULL},  {"m", 60000000000ULL}, {"h", 3600000000000ULL},
};

}  // namespace

absl::StatusOr<Duration> ParseDuration(std::string_view orig) {
  // Mirrors Go's time.ParseDuration, including its overflow checks.
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return Invalid(orig);
  uint64_t total = 0;
  // 2^63 is one above INT64_MAX but is the magnitude of INT64_MIN, so it stays acceptable until
  // the sign is looked at.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Once set, the flag stays set, so it does not matter if v wraps on later digits.
      if (v > kMax / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
    }
    if (overflow) return Invalid(orig);
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fraction_overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (fraction_overflow) continue;
        if (f > (kMax - 1) / 10) {
          fraction_overflow = true;  // further digits cannot matter
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        // Grows in step with f: ".25" gives f = 25 and scale = 100. Both stop together when digits
        // are skipped, which keeps their ratio right.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Invalid(orig);
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return absl::InvalidArgumentError(fmt::format("time: missing unit in duration \"{}\"", orig));
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unit_name) unit = candidate.nanos;
    }
    if (unit == 0) {
      return absl::InvalidArgumentError(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit_name, orig));
    }
    if (v > kMax / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 add 5 * 360000000000 ns, or 30 minutes, to the hour in v.
      // The cast drops any part below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return Invalid(orig);
    }
    total += v;
    if (total > kMax) return Invalid(orig);
  }
  // Avoids negating 2^63 as an int64_t: that total becomes -(2^63 - 1) - 1, which is INT64_MIN.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

namespace {
// Writes v/10^prec with trailing zeros (and a bare point) dropped, like Go's fmtFrac.
std::string Frac(uint64_t& v, int prec) {
  // Digits come off the low end, so they are prepended. With v = 1500 and prec = 3 the result is
  // ".5" and v is left as 1 for the caller.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating keeps INT64_MIN in range; the 1 is given back in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Under a second: the largest of ns, µs, ms that keeps an integer part.
    int prec = 0;
    std::string_view unit;
    if (u < 1000) {
      return fmt::format("{}{}ns", neg ? "-" : "", u);
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Must come before the format call, because Frac also reduces u to its integer part.
    std::string frac = Frac(u, prec);
    return fmt::format("{}{}{}{}", neg ? "-" : "", u, frac, unit);
  }
  std::string frac = Frac(u, 9);
  uint64_t secs = u % 60;
  u /= 60;
  out = fmt::format("{}{}s", secs, frac);
  // Larger units appear only when needed, but smaller ones then stay even at zero: ten minutes is
  // "10m0s". Hours are not split into days.
  if (u > 0) {
    uint64_t mins = u % 60;
    u /= 60;
    out = fmt::format("{}m{}", mins, out);
    if (u > 0) out = fmt::format("{}h{}", u, out);
  }
  return neg ? "-" + out : out;
}

double DurationSeconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }

}  // namespace base
