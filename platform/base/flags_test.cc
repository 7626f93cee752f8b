/*
 * Checks flag parsing into bound variables, rejected inputs and the exact layout of the usage
 * text. Both tests keep the default kContinue handling, so a bad argument returns a status instead
 * of ending the test process.
 */
#include "platform/base/flags.h"

#include <gtest/gtest.h>

#include "platform/base/status.h"

namespace base {
namespace {

TEST(FlagSetTest, KindsDefaultsAndTerminator) {
  FlagSet flags("orvex");
  std::string server;
  // Starts as true so that the later false proves that registering the flag wrote its default.
  bool unsafe = true;
  double jitter = 0;
  int count = 0;
  flags.StringVar(&server, "server", "localhost:7710", "The endpoint of the service.");
  flags.BoolVar(&unsafe, "unsafe-log-payloads", false, "Log payloads.");
  flags.Float64Var(&jitter, "poll-jitter", 1.1, "Jitter.");
  flags.IntVar(&count, "count", 3, "Count.");
  EXPECT_EQ(server, "localhost:7710");
  EXPECT_FALSE(unsafe);
  EXPECT_DOUBLE_EQ(jitter, 1.1);

  // Mixes both value forms with a positional argument in front. After "--", the text
  // "--server=ignored" is kept as an argument and leaves server alone.
  ASSERT_TRUE(flags.Parse({"a", "--unsafe-log-payloads", "--server", "svc:443", "--poll-jitter=2.5", "--count=7", "--",
                           "--server=ignored"})
                  .ok());
  EXPECT_EQ(server, "svc:443");
  EXPECT_TRUE(unsafe);
  EXPECT_DOUBLE_EQ(jitter, 2.5);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(flags.Args(), (std::vector<std::string>{"a", "--server=ignored"}));

  // A boolean can be turned off only with the "=" form.
  ASSERT_TRUE(flags.Parse({"--unsafe-log-payloads=false"}).ok());
  EXPECT_FALSE(unsafe);
  EXPECT_FALSE(flags.Parse({"--unsafe-log-payloads=maybe"}).ok());
  EXPECT_FALSE(flags.Parse({"--poll-jitter=fast"}).ok());
  EXPECT_FALSE(flags.Parse({"--count=1x"}).ok());
  EXPECT_FALSE(flags.Parse({"---server=x"}).ok());
}

TEST(FlagSetTest, UsageShowsDefaultsOnlyWhenSet) {
  FlagSet flags("orvex");
  std::string name, server;
  bool b = false;
  flags.StringVar(&server, "server", "localhost:7710", "The endpoint.");
  flags.StringVar(&name, "server-name", "", "Expected name.");
  flags.BoolVar(&b, "verbose", false, "Verbose.");
  // The widest left part, "--server-name string", is followed by three spaces; shorter ones are
  // padded to the same column.
  EXPECT_EQ(flags.Usage(),
            "Usage of orvex:\n"
            "      --server string        The endpoint. (default \"localhost:7710\")\n"
            "      --server-name string   Expected name.\n"
            "      --verbose              Verbose.\n");
}

}  // namespace
}  // namespace base
