/*
 * Runs the two parsers and the scaling over tables of accepted and refused input. The tables fix
 * the boundaries: where the scale interval opens and closes, where the one-millisecond floor
 * applies, and how strictly the lease timings must descend.
 */
#include "internal/config/timescale.h"

#include <gtest/gtest.h>

namespace config {
namespace {

using namespace std::chrono_literals;

TEST(TimeScaleTest, ParsesDecimalsInTheHalfOpenUnitInterval) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<double> want;  // nullopt: refused
  };
  // An empty pair of braces means the text must be refused. The lower end is open ("0" and "0.0"
  // fail) and the upper end closed ("1" passes, "1.5" fails). Several refused rows, such as "1e-2"
  // and "0x0.1p0", are numbers strtod would accept.
  const Case cases[] = {
      {std::nullopt, 1.0}, {"", 1.0},      {"1", 1.0},          {"0.01", 0.01},         {".5", 0.5},
      {"1.0", 1.0},        {"0", {}},      {"0.0", {}},         {"1.5", {}},            {"-0.5", {}},
      {"1e-2", {}},        {"nan", {}},    {"inf", {}},         {"0x0.1p0", {}},        {" 0.5", {}},
      {"0.5s", {}},        {".", {}},      {"0.1.2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "<unset>");
    auto got = ParseTimeScale(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_DOUBLE_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.ok());
    }
  }
}

TEST(TimeScaleTest, ScalesFixedWaitsWithAFloorOfOneMillisecond) {
  EXPECT_EQ(TimeScale().Scaled(30s), 30s);
  EXPECT_EQ(TimeScale(1.0).Scaled(1ns), 1ns) << "no floor at 1";
  EXPECT_EQ(TimeScale(0.01).Scaled(30s), 300ms);
  EXPECT_EQ(TimeScale(0.01).Scaled(15min), 9s);
  EXPECT_EQ(TimeScale(0.001).Scaled(30s), 30ms);
  // 500ms times 0.001 is half a millisecond, which the floor raises to 1ms.
  EXPECT_EQ(TimeScale(0.001).Scaled(500ms), 1ms) << "floor";
}

TEST(LeaseTimingsTest, ThreeOrderedDurationsOrNone) {
  struct Case {
    std::optional<std::string_view> text;
    bool ok;
    std::optional<LeaseTimings> want;
  };
  // "1m15s" must equal 75s, and "3s,2s,1ms" sits exactly on the lower bound. Equal neighbours fail
  // because the order is strict, "8s, 6s, 1s" fails because spaces are not trimmed, and "8,6,1"
  // fails for want of units.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},
      {"", true, std::nullopt},
      {"8s,6s,1s", true, LeaseTimings{8s, 6s, 1s}},
      {"1m15s,70s,3s", true, LeaseTimings{75s, 70s, 3s}},
      {"3s,2s,1ms", true, LeaseTimings{3s, 2s, 1ms}},
      {"8s,6s", false, std::nullopt},
      {"8s,6s,1s,1s", false, std::nullopt},
      {"6s,6s,1s", false, std::nullopt},
      {"8s,1s,1s", false, std::nullopt},
      {"8s,6s,0", false, std::nullopt},
      {"8s,6s,-1s", false, std::nullopt},
      {"8,6,1", false, std::nullopt},
      {"8s, 6s, 1s", false, std::nullopt},
      {"8s,,1s", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "<unset>");
    auto got = ParseLeaseTimings(c.text);
    if (!c.ok) {
      ASSERT_FALSE(got.ok());
      // The error has to name the variable, so that whoever set it can find it.
      EXPECT_NE(got.status().message().find(kLeaseTimingsEnv), std::string_view::npos) << got.status();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status();
    // Presence is compared before the fields, so that neither optional is dereferenced while
    // empty.
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ((*got)->lease_duration, c.want->lease_duration);
    EXPECT_EQ((*got)->renew_deadline, c.want->renew_deadline);
    EXPECT_EQ((*got)->retry_period, c.want->retry_period);
  }
}

}  // namespace
}  // namespace config
