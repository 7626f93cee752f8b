// Helpers of the process-level benchmarks: timing a child process from fork to exit, medians,
// and attach-sim running as its own process for the length of a benchmark.
#ifndef BENCH_PROCESS_UTIL_H_
#define BENCH_PROCESS_UTIL_H_

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace benchutil {

using Clock = std::chrono::steady_clock;

struct RunResult {
  double seconds = 0;
  long max_rss_kb = 0;
  int status = -1;
};

// Runs argv with stdout to /dev/null, timing from fork to exit.
inline RunResult Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* devnull = std::fopen("/dev/null", "w");
    ::dup2(::fileno(devnull), 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  RunResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.max_rss_kb = ru.ru_maxrss;
  r.status = status;
  return r;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `attach-sim serve --dir <temp dir> <args>` as its own process, as an API server would be;
// stopped (by its id) and its directory removed on destruction.
class SimProcess {
 public:
  SimProcess(const std::string& attach_sim, const std::string& tag, const std::vector<std::string>& args) {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / (tag + "-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::vector<std::string> argv = {attach_sim, "serve", "--dir", dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* devnull = std::fopen("/dev/null", "w");
      ::dup2(::fileno(devnull), 2);
      std::vector<char*> c;
      for (auto& a : argv) c.push_back(a.data());
      c.push_back(nullptr);
      ::execv(c[0], c.data());
      ::_exit(127);
    }
    for (int i = 0; i < 3000 && !fs::exists(dir_ + "/ready"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~SimProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& dir() const { return dir_; }
  bool ready() const { return std::filesystem::exists(dir_ + "/ready"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace benchutil

#endif  // BENCH_PROCESS_UTIL_H_
