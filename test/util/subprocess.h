// Runs a program as a child process for process-level tests: its standard error is captured,
// signals can be sent, and every wait is bounded.
#ifndef TEST_UTIL_SUBPROCESS_H_
#define TEST_UTIL_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testutil {

class Subprocess {
 public:
  // Starts `bin` with `args`; `env` adds or replaces environment variables.
  Subprocess(const std::string& bin, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {});
  ~Subprocess();  // kills the child if it still runs

  // Reads standard error until `needle` appears; false on timeout or exit.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits for the exit status (128+signal when killed); -1 on timeout (the child is then killed).
  int Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Stops reading the child's standard error: its next write there finds the pipe closed.
  void CloseStderr();

  // Reads what the child has written so far without waiting, so that a long-running child never
  // blocks on a full pipe while the test watches something else.
  void Pump();
  // Whether the child has exited (reaps it if so).
  bool Exited();

  pid_t pid() const { return pid_; }
  const std::string& err() const { return err_; }
  // The JSON lines written so far.
  std::vector<nlohmann::json> JsonLines() const;
  // The last JSON line with this "msg", or null.
  nlohmann::json FindMsg(const std::string& msg) const;

 private:
  void Drain(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string err_;
};

}  // namespace testutil

#endif  // TEST_UTIL_SUBPROCESS_H_
