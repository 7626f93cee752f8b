/*
 * Table-driven checks of duration parsing and formatting: accepted texts, exact error messages,
 * printed forms and a round trip between the two. Several rows sit at the ends of the int64_t
 * nanosecond range, where the sign decides whether a magnitude fits.
 */
#include "platform/base/duration.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, Parse) {
  struct Case {
    std::string text;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration::zero()},
      {"90s", seconds(90)},
      {"15m", minutes(15)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"5m", minutes(5)},
      {"300ms", milliseconds(300)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + nanoseconds(5006)},
      {".5s", milliseconds(500)},
      {"-1.5s", milliseconds(-1500)},
      {"+2s", seconds(2)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    // Stops here on failure, because reading the value of a StatusOr that holds an error would end
    // the process.
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A sign is accepted only at the front, so in "1h-5m" the unit runs up to the next digit and
  // reads as "h-". "3000000h" is about 1.08e19 ns, beyond the limit of about 9.22e18.
  const Case cases[] = {
      {"5", "time: missing unit in duration \"5\""},
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {".s", "time: invalid duration \".s\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"-", "time: invalid duration \"-\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want);
  }
}

TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    std::string want;
  };
  // The INT64_MIN row fails if the value is negated directly, and the row with one extra
  // nanosecond checks that leading zeros of the fraction are kept.
  const Case cases[] = {
      {Duration::zero(), "0s"},
      {minutes(10), "10m0s"},
      {minutes(30), "30m0s"},
      {minutes(90), "1h30m0s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(300), "300ms"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {nanoseconds(7), "7ns"},
      {-seconds(61), "-1m1s"},
      {hours(100) + nanoseconds(1), "100h0m0.000000001s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(DurationTest, RoundTrip) {
  // Only texts already in printed form survive unchanged; "90m" would come back as "1h30m0s".
  for (const char* text : {"10m0s", "1h30m0s", "1.5s", "300ms", "2h0m0.5s"}) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(FormatDuration(*d), text);
  }
}

}  // namespace
}  // namespace base
