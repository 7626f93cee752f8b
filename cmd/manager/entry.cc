#include "cmd/manager/entry.h"

#include <signal.h>

#include <cstdlib>

#include "internal/config/probes.h"
#include "internal/config/timescale.h"
#include "platform/runtime/descriptors.h"
#include "platform/runtime/signals.h"

namespace entry {

int Run(const std::vector<std::string>& arguments, const SetupFunc& setup) {
  // A write to a closed pipe or socket (standard error read by a collector that went away, a
  // peer that hung up) fails with EPIPE, which every writer handles, instead of ending the
  // process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  // 1. Signals first, so every thread started later inherits the blocked mask.
  auto run_ctx = runtime::SetupSignalHandler();

  // 2. The process logger, installed for the framework and every component.
  logging::Logger log(logging::NewJsonCore());
  logging::SetGlobal(log);
  if (!run_ctx.ok()) {
    log.Error(run_ctx.status(), "failed to setup signal handler");
    return 1;
  }

  // Descriptors: the soft limit up to the hard one, before anything opens a connection. Not
  // fatal: the servers' connection caps follow whatever limit is in force.
  if (auto limit = runtime::RaiseOpenFileLimit(); !limit.ok()) {
    log.Error(limit.status(), "failed to raise the open-file limit");
  } else if (limit->now != limit->before) {
    log.Info("raised the open-file limit", "from", limit->before, "to", limit->now);
  }

  // 3. Thresholds.
  config::AutoAttachConfig cfg;
  auto flags = cfg.Flags();
  std::string probe_address;
  config::AddHealthProbeFlag(*flags, &probe_address);
  if (absl::Status parsed = flags->Parse(arguments); !parsed.ok()) {
    log.Error(parsed, "failed to parse flags");
    return 1;
  }
  config::SetHealthProbeBindAddress(probe_address);

  // Time compression and shortened leases for tests and demonstrations, each read once here and
  // handed to the setup; a bad value is refused before anything runs.
  config::ProcessTiming timing;
  const char* scale_env = std::getenv(config::kTimeScaleEnv);
  auto scale = config::ParseTimeScale(scale_env ? std::optional<std::string_view>(scale_env) : std::nullopt);
  if (!scale.ok()) {
    log.Error(scale.status(), "failed to read the time scale");
    return 1;
  }
  timing.scale = config::TimeScale(*scale);
  if (*scale != 1.0) log.Info("fixed waits are compressed by the time scale", "timeScale", *scale);
  const char* lease_env = std::getenv(config::kLeaseTimingsEnv);
  auto lease = config::ParseLeaseTimings(lease_env ? std::optional<std::string_view>(lease_env) : std::nullopt);
  if (!lease.ok()) {
    log.Error(lease.status(), "failed to read the lease timings");
    return 1;
  }
  timing.lease = *lease;
  if (timing.lease) {
    log.Info("leader election uses the lease timings from the environment", "leaseDuration",
             timing.lease->lease_duration, "renewDeadline", timing.lease->renew_deadline, "retryPeriod",
             timing.lease->retry_period);
  }

  // 4. The wired manager.
  auto mgr = setup(*run_ctx, cfg, log, timing);
  if (!mgr.ok()) {
    log.Error(mgr.status(), "failed to setup manager");
    return 1;
  }

  // 5. Run until the first signal or a failure.
  log.Info("Starting the manager");
  if (absl::Status started = (*mgr)->Start(*run_ctx); !started.ok()) {
    log.Error(started, "failed to start the manager");
    return 1;
  }
  return 0;
}

}  // namespace entry
