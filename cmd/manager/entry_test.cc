// Process-level tests of the entry: real processes, real signals, real exit statuses.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/util/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Child = testutil::Subprocess;

// The mode travels in FAKE_MANAGER, which the fake binary reads in its main; any mode it doesn't
// recognise, the empty one included, behaves as "run".
std::unique_ptr<Child> Spawn(const std::string& bin, const std::vector<std::string>& args, const std::string& mode) {
  return std::make_unique<Child>(bin, args, std::map<std::string, std::string>{{"FAKE_MANAGER", mode}});
}

// Runs in mode "run", so a command line wrongly accepted would leave the child running instead of
// exiting with 1.
TEST(EntryTest, ParseFailuresExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error_part;
    // Whether stderr must also carry the usage text, recognised by the durations 10m0s and 30m0s
    // in it.
    bool usage;
  };
  const Case cases[] = {
      {{"--force-detach-threshold=5"}, "missing unit in duration", false},
      {{"--kubeconfig=/x"}, "unknown flag: --kubeconfig", false},
      {{"--help"}, "help requested", true},
      {{"-h"}, "help requested", true},
      {{"--disconnect-threshold"}, "flag needs an argument", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto child = Spawn(FAKE_MANAGER_BIN, c.args, "run");
    EXPECT_EQ(child->Wait(10s), 1);
    auto entry = child->FindMsg("failed to parse flags");
    // Must hold before the fields are read: get<std::string>() on a missing field throws.
    ASSERT_FALSE(entry.is_null()) << child->err();
    EXPECT_EQ(entry["level"], "error");
    EXPECT_NE(entry["error"].get<std::string>().find(c.error_part), std::string::npos);
    // Checked both ways: help prints the usage, while an ordinary flag error must not.
    EXPECT_EQ(child->err().find("10m0s") != std::string::npos, c.usage) << child->err();
    if (c.usage) {
      EXPECT_NE(child->err().find("30m0s"), std::string::npos);
    }
  }
}

// The positional argument comes first, so this also shows that it doesn't stop flag parsing; the
// two flags cover the separate and the "=" form of a value.
TEST(EntryTest, StrayArgumentAcceptedAndThresholdsReachSetup) {
  auto child = Spawn(FAKE_MANAGER_BIN, {"stray", "--force-detach-threshold", "5m", "--disconnect-threshold=1h30m"}, "run");
  // A signal sent sooner could arrive before the child handles it, and the default action would
  // kill the process.
  ASSERT_TRUE(child->WaitFor("Starting the manager", 10s)) << child->err();
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(10s), 0);
  auto entry = child->FindMsg("thresholds");
  // Durations are logged in seconds: 5m is 300, and 1h30m is 3600 + 1800 = 5400.
  EXPECT_EQ(entry["forceDetachThreshold"], 300);
  EXPECT_EQ(entry["disconnectThreshold"], 5400);
}

TEST(EntryTest, SignalsAndFailures) {
  struct Case {
    std::string name;
    std::string mode;
    int signals;  // sent after "Starting the manager"
    int want_status;
    std::string want_msg;  // an error entry expected, or empty
  };
  const Case cases[] = {
      {"one signal stops cleanly", "run", 1, 0, ""},
      {"second signal ends at once", "slow-stop", 2, 1, ""},
      {"setup failure", "fail-setup", 0, 1, "failed to setup manager"},
      {"start failure", "fail-start", 0, 1, "failed to start the manager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Spawn(FAKE_MANAGER_BIN, {}, c.mode);
    // The failure modes end by themselves, "fail-start" after 100 ms, so they get no signal.
    if (c.signals > 0) {
      ASSERT_TRUE(child->WaitFor("Starting the manager", 10s)) << child->err();
      for (int i = 0; i < c.signals; ++i) {
        child->Signal(i == 0 ? SIGINT : SIGTERM);
        // Gives the child time to act on SIGINT before SIGTERM follows; two signals pending
        // together have no guaranteed order.
        std::this_thread::sleep_for(50ms);
      }
    }
    // Timed from after the last signal. A "slow-stop" child sleeps 10 s once cancelled, so ending
    // within 2 s with status 1 shows that the second signal cut the stop short.
    auto start = Clock::now();
    EXPECT_EQ(child->Wait(8s), c.want_status) << child->err();
    EXPECT_LT(Clock::now() - start, 2s);
    if (!c.want_msg.empty()) {
      auto entry = child->FindMsg(c.want_msg);
      ASSERT_FALSE(entry.is_null()) << child->err();
      EXPECT_EQ(entry["level"], "error");
      EXPECT_FALSE(entry["error"].get<std::string>().empty());
      EXPECT_FALSE(entry.contains("stacktrace"));
    }
  }
}

TEST(EntryTest, StandardErrorGoneDoesNotEndTheProcess) {
  auto child = Spawn(FAKE_MANAGER_BIN, {}, "run");
  ASSERT_TRUE(child->WaitFor("Starting the manager", 10s)) << child->err();
  child->CloseStderr();
  // The stop writes a line to the closed pipe; SIGPIPE would end the process with 128+13.
  child->Signal(SIGTERM);
  // Death by SIGPIPE would give 141 here instead of 0.
  EXPECT_EQ(child->Wait(10s), 0);
}

TEST(EntryTest, TimeScaleIsCheckedAtStartAndLoggedWhenNotOne) {
  // Zero, a negative, a value above one and a non-number are refused, and so is 1e-3, although it
  // lies between 0 and 1.
  for (const char* bad : {"0", "2", "abc", "-1", "1e-3"}) {
    SCOPED_TRACE(bad);
    // Built directly because Spawn sets no variable besides FAKE_MANAGER.
    Child child(FAKE_MANAGER_BIN, {}, {{"FAKE_MANAGER", "run"}, {"AA_TIME_SCALE", bad}});
    EXPECT_EQ(child.Wait(10s), 1);
    auto entry = child.FindMsg("failed to read the time scale");
    ASSERT_FALSE(entry.is_null()) << child.err();
    EXPECT_NE(entry["error"].get<std::string>().find("AA_TIME_SCALE"), std::string::npos);
    EXPECT_TRUE(child.FindMsg("Starting the manager").is_null()) << "refused before anything runs";
  }
  Child child(FAKE_MANAGER_BIN, {}, {{"FAKE_MANAGER", "run"}, {"AA_TIME_SCALE", "0.05"}});
  ASSERT_TRUE(child.WaitFor("Starting the manager", 10s)) << child.err();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(10s), 0);
  // The fake setup ignores the timing it is handed, so this checks the logged value, not any
  // shortened wait.
  EXPECT_EQ(child.FindMsg("fixed waits are compressed by the time scale")["timeScale"], 0.05);
  EXPECT_TRUE(child.FindMsg("leader election uses the lease timings from the environment").is_null());
}

TEST(EntryTest, LeaseTimingsAreCheckedAtStartAndLoggedWhenSet) {
  // In turn: a value missing, a renew deadline longer than the lease, and a zero retry period.
  for (const char* bad : {"8s,6s", "6s,8s,1s", "8s,6s,0"}) {
    SCOPED_TRACE(bad);
    Child child(FAKE_MANAGER_BIN, {}, {{"FAKE_MANAGER", "run"}, {"AA_LEASE_TIMINGS", bad}});
    EXPECT_EQ(child.Wait(10s), 1);
    auto entry = child.FindMsg("failed to read the lease timings");
    ASSERT_FALSE(entry.is_null()) << child.err();
    EXPECT_NE(entry["error"].get<std::string>().find("AA_LEASE_TIMINGS"), std::string::npos);
    EXPECT_TRUE(child.FindMsg("Starting the manager").is_null()) << "refused before anything runs";
  }
  Child child(FAKE_MANAGER_BIN, {}, {{"FAKE_MANAGER", "run"}, {"AA_LEASE_TIMINGS", "8s,6s,500ms"}});
  ASSERT_TRUE(child.WaitFor("Starting the manager", 10s)) << child.err();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(10s), 0);
  // The variable lists lease duration, renew deadline and retry period in that order, logged in
  // seconds, so 500ms becomes 0.5.
  auto entry = child.FindMsg("leader election uses the lease timings from the environment");
  EXPECT_EQ(entry["leaseDuration"], 8);
  EXPECT_EQ(entry["renewDeadline"], 6);
  EXPECT_EQ(entry["retryPeriod"], 0.5);
}

TEST(EntryTest, RealBinaryParsesFlagsBeforeSetup) {
  // The bad flag ends the process before SetupManager is called, so the real binary can be run
  // here without a cluster.
  auto child = Spawn(MANAGER_BIN, {"--force-detach-threshold=5"}, "");
  EXPECT_EQ(child->Wait(10s), 1);
  EXPECT_FALSE(child->FindMsg("failed to parse flags").is_null()) << child->err();
}

}  // namespace
