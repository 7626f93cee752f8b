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
  SetTimeScale(1.0);
  EXPECT_EQ(Scaled(30s), 30s);
  SetTimeScale(0.01);
  EXPECT_EQ(Scaled(30s), 300ms);
  EXPECT_EQ(Scaled(15min), 9s);
  SetTimeScale(0.001);
  EXPECT_EQ(Scaled(30s), 30ms);
  EXPECT_EQ(Scaled(500ms), 1ms) << "floor";
  SetTimeScale(1.0);
}

}  // namespace
}  // namespace config
