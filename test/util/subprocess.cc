/*
 * Forks and executes a program with its standard error tied to a pipe, and gathers what it writes
 * into one growing buffer. Drain is the single place that reads the pipe; WaitFor, Wait and Pump
 * call it in loops, and the text searches and JSON lookups work on the buffer alone. A negative
 * descriptor marks the pipe as finished, and the exited flag marks the child as reaped, after
 * which its pid must not be used again.
 */
#include "test/util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

using Clock = std::chrono::steady_clock;

Subprocess::Subprocess(const std::string& bin, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test killed by its runner's time limit takes its children with it: a child left behind
    // would keep the runner's output pipe open and hold every later test's start.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may die between fork and prctl, and then no death signal would come; a changed
    // parent pid reveals that.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Returns only on failure, which the parent sees as exit status 127.
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  // With this write end left open, the pipe would never report end of file and the final loop in
  // Wait would not finish.
  close(fds[1]);
  err_fd_ = fds[0];
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (err_fd_ >= 0) close(err_fd_);
}

// Does at most one read, of up to 8192 bytes. End of file or a read error closes the descriptor,
// which ends the callers' loops.
void Subprocess::Drain(std::chrono::milliseconds timeout) {
  pollfd p{err_fd_, POLLIN, 0};
  if (err_fd_ < 0 || poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buf[8192];
  ssize_t n = read(err_fd_, buf, sizeof(buf));
  if (n > 0) {
    err_.append(buf, static_cast<size_t>(n));
  } else {
    close(err_fd_);
    err_fd_ = -1;
  }
}

void Subprocess::Pump() {
  // The cap of 4096 reads, 32 MiB at most, lets the call return even if the child writes without
  // pause.
  for (int i = 0; i < 4096 && err_fd_ >= 0; ++i) {
    pollfd p{err_fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    Drain(std::chrono::milliseconds(0));
  }
}

bool Subprocess::Exited() {
  if (!exited_ && pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return exited_;
}

bool Subprocess::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (err_.find(needle) == std::string::npos) {
    if (Clock::now() > deadline || err_fd_ < 0) return err_.find(needle) != std::string::npos;
    Drain(std::chrono::milliseconds(20));
  }
  return true;
}

int Subprocess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!exited_) {
    // Reading while waiting keeps the child from blocking on a full pipe and never exiting.
    Drain(std::chrono::milliseconds(10));
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      exited_ = true;
      return -1;
    }
  }
  while (err_fd_ >= 0) Drain(std::chrono::milliseconds(50));
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child killed by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status_);
}

void Subprocess::CloseStderr() {
  if (err_fd_ >= 0) close(err_fd_);
  err_fd_ = -1;
}

void Subprocess::Signal(int sig) {
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

std::vector<nlohmann::json> Subprocess::JsonLines() const {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < err_.size()) {
    size_t end = err_.find('\n', start);
    // A last line without its newline is still being written, so it is left for a later call.
    if (end == std::string::npos) break;
    std::string line = err_.substr(start, end - start);
    // Keeps only objects, which FindMsg relies on: value() throws on other JSON types.
    if (!line.empty() && line[0] == '{') {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    start = end + 1;
  }
  return out;
}

nlohmann::json Subprocess::FindMsg(const std::string& msg) const {
  nlohmann::json found;
  for (auto& l : JsonLines()) {
    // Later matches overwrite earlier ones, so the newest wins.
    if (l.value("msg", "") == msg) found = l;
  }
  return found;
}

}  // namespace testutil
