/*
 * Parses argument lists into a fresh record per row and compares the thresholds, error texts and
 * printed usage, so no value carries over from one row to the next. The record is declared before
 * its flag set and so destroyed after it, as the binding by address requires.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include "platform/base/status.h"

namespace config {
namespace {

using namespace std::chrono_literals;

TEST(AutoAttachConfigTest, ParsesThresholds) {
  struct Case {
    std::vector<std::string> args;
    base::Duration force;
    base::Duration disconnect;
  };
  // A flag left out keeps its default, and stray words around flags are passed over. A value may
  // follow "=" or stand as the next argument; "1.5h" gives 90 minutes, and a bare "0" needs no
  // unit.
  const Case cases[] = {
      {{}, 10min, 30min},
      {{"--force-detach-threshold=5m"}, 5min, 30min},
      {{"--force-detach-threshold", "5m"}, 5min, 30min},
      {{"--disconnect-threshold=1h30m"}, 10min, 90min},
      {{"stray", "--disconnect-threshold", "90s", "another"}, 10min, 90s},
      {{"--force-detach-threshold=0", "--disconnect-threshold=1.5h"}, 0s, 90min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    AutoAttachConfig cfg;
    auto flags = cfg.Flags();
    // A successful parse must print nothing, so any output at all fails the row.
    flags->SetOutput([](std::string_view) { ADD_FAILURE() << "no usage expected"; });
    ASSERT_TRUE(flags->Parse(c.args).ok());
    EXPECT_EQ(cfg.ForceDetachThreshold, c.force);
    EXPECT_EQ(cfg.DisconnectThreshold, c.disconnect);
  }
}

TEST(AutoAttachConfigTest, ParseErrorsPrintUsageOnlyForHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string want_error;
    bool want_usage;
  };
  // Unlike "0", a bare "5" is refused for lack of a unit. A single dash introduces shorthand
  // letters, which is why "-force-detach-threshold" is reported as unknown 'f'.
  const Case cases[] = {
      {{"--force-detach-threshold=5"},
       "invalid argument \"5\" for \"--force-detach-threshold\" flag: time: missing unit in duration \"5\"", false},
      {{"--kubeconfig=/x"}, "unknown flag: --kubeconfig", false},
      {{"--disconnect-threshold"}, "flag needs an argument: --disconnect-threshold", false},
      {{"-force-detach-threshold=5m"}, "unknown shorthand flag: 'f' in -force-detach-threshold=5m", false},
      {{"--help"}, "flag: help requested", true},
      {{"x", "-h"}, "flag: help requested", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    AutoAttachConfig cfg;
    auto flags = cfg.Flags();
    std::string out;
    flags->SetOutput([&](std::string_view s) { out += s; });
    absl::Status s = flags->Parse(c.args);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(base::Message(s), c.want_error);
    // Help is an error too, so printed output is what sets it apart from a real mistake.
    EXPECT_EQ(!out.empty(), c.want_usage);
  }
}

TEST(AutoAttachConfigTest, UsageSortedWithGoDurations) {
  AutoAttachConfig cfg;
  // The listing is sorted by name, although Flags() registers the force threshold first; 30min is
  // shown as "30m0s".
  EXPECT_EQ(cfg.Flags()->Usage(),
            "Usage of auto-attach:\n"
            "      --disconnect-threshold duration     Threshold to apply re-attach after a cluster is disconnected "
            "(default 30m0s)\n"
            "      --force-detach-threshold duration   Threshold to perform force detach after a normal detach fails "
            "(default 10m0s)\n");
}

}  // namespace
}  // namespace config
