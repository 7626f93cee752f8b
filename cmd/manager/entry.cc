#include "cmd/manager/entry.h"

#include "platform/runtime/signals.h"

namespace entry {

int Run(const std::vector<std::string>& arguments, const SetupFunc& setup) {
  // 1. Signals first, so every thread started later inherits the blocked mask.
  auto run_ctx = runtime::SetupSignalHandler();

  // 2. The process logger, installed for the framework and every component.
  logging::Logger log(logging::NewJsonCore());
  logging::SetGlobal(log);
  if (!run_ctx.ok()) {
    log.Error(run_ctx.status(), "failed to setup signal handler");
    return 1;
  }

  // 3. Thresholds.
  config::AutoAttachConfig cfg;
  auto flags = cfg.Flags();
  if (absl::Status parsed = flags->Parse(arguments); !parsed.ok()) {
    log.Error(parsed, "failed to parse flags");
    return 1;
  }

  // 4. The wired manager.
  auto mgr = setup(*run_ctx, cfg, log);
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
