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

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int stderr_fd = -1;
  std::string err;

  // Reads stderr until `needle` shows up or the timeout passes.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (err.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{stderr_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = read(stderr_fd, buf, sizeof(buf));
      if (n <= 0) return err.find(needle) != std::string::npos;
      err.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Waits for exit (reading the rest of stderr); returns the exit status or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
      WaitFor("\x01never", 20ms);
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
    }
    WaitFor("\x01never", 50ms);
    close(stderr_fd);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    size_t start = 0;
    while (start < err.size()) {
      size_t end = err.find('\n', start);
      if (end == std::string::npos) end = err.size();
      std::string line = err.substr(start, end - start);
      if (!line.empty() && line[0] == '{') out.push_back(nlohmann::json::parse(line));
      start = end + 1;
    }
    return out;
  }
};

Child Spawn(const std::string& bin, const std::vector<std::string>& args, const std::string& mode) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    setenv("FAKE_MANAGER", mode.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  c.stderr_fd = fds[0];
  return c;
}

// The last entry with this message, or null.
nlohmann::json Find(const std::vector<nlohmann::json>& lines, const std::string& msg) {
  nlohmann::json found;
  for (const auto& l : lines) {
    if (l.value("msg", "") == msg) found = l;
  }
  return found;
}

TEST(EntryTest, ParseFailuresExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error_part;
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
    Child child = Spawn(FAKE_MANAGER_BIN, c.args, "run");
    EXPECT_EQ(child.Wait(10s), 1);
    auto entry = Find(child.Lines(), "failed to parse flags");
    ASSERT_FALSE(entry.is_null()) << child.err;
    EXPECT_EQ(entry["level"], "error");
    EXPECT_NE(entry["error"].get<std::string>().find(c.error_part), std::string::npos);
    EXPECT_EQ(child.err.find("10m0s") != std::string::npos, c.usage) << child.err;
    if (c.usage) EXPECT_NE(child.err.find("30m0s"), std::string::npos);
  }
}

TEST(EntryTest, StrayArgumentAcceptedAndThresholdsReachSetup) {
  Child child = Spawn(FAKE_MANAGER_BIN, {"stray", "--force-detach-threshold", "5m", "--disconnect-threshold=1h30m"}, "run");
  ASSERT_TRUE(child.WaitFor("Starting the manager", 10s)) << child.err;
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.Wait(10s), 0);
  auto entry = Find(child.Lines(), "thresholds");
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
    Child child = Spawn(FAKE_MANAGER_BIN, {}, c.mode);
    if (c.signals > 0) {
      ASSERT_TRUE(child.WaitFor("Starting the manager", 10s)) << child.err;
      for (int i = 0; i < c.signals; ++i) {
        kill(child.pid, i == 0 ? SIGINT : SIGTERM);
        std::this_thread::sleep_for(50ms);
      }
    }
    auto start = Clock::now();
    EXPECT_EQ(child.Wait(8s), c.want_status) << child.err;
    EXPECT_LT(Clock::now() - start, 2s);
    if (!c.want_msg.empty()) {
      auto entry = Find(child.Lines(), c.want_msg);
      ASSERT_FALSE(entry.is_null()) << child.err;
      EXPECT_EQ(entry["level"], "error");
      EXPECT_FALSE(entry["error"].get<std::string>().empty());
      EXPECT_FALSE(entry.contains("stacktrace"));
    }
  }
}

TEST(EntryTest, RealBinaryParsesFlagsBeforeSetup) {
  Child child = Spawn(MANAGER_BIN, {"--force-detach-threshold=5"}, "");
  EXPECT_EQ(child.Wait(10s), 1);
  EXPECT_FALSE(Find(child.Lines(), "failed to parse flags").is_null()) << child.err;
}

}  // namespace
