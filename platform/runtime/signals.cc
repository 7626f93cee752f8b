/*
 * Turns termination signals into a context's cancellation: they are blocked so that they stay
 * pending, and a detached thread takes them with sigwait.
 */
#include "platform/runtime/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/base/status.h"

namespace runtime {

absl::StatusOr<base::Context> SetupSignalHandler() {
  static std::atomic<bool> installed{false};
  // The flag is set before anything can fail, so a call after a failed one is refused too.
  if (installed.exchange(true)) return base::Error("signal handler already installed");

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Comes before the thread starts, as the thread inherits the mask.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Errorf("block termination signals: error {}", rc);
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread([set, cancel = cancel] {
    int signal_number = 0;
    int received = 0;
    while (received < 2) {
      if (sigwait(&set, &signal_number) != 0) continue;
      ++received;
      if (received == 1) cancel();
    }
    _exit(1);  // second signal: no orderly stop
  }).detach();
  return ctx;
}

}  // namespace runtime
