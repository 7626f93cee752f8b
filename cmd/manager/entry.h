// The process entry of auto-attach-manager, with the manager setup as a seam so that tests can
// run the real start sequence, exit statuses and signal handling around a manager of their own.
#ifndef CMD_MANAGER_ENTRY_H_
#define CMD_MANAGER_ENTRY_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "internal/config/config.h"
#include "internal/config/timescale.h"
#include "platform/base/context.h"
#include "platform/log/logger.h"
#include "platform/runtime/manager.h"

namespace entry {

// Called with the run context, the parsed thresholds, the process logger and what the environment
// set about time (AA_TIME_SCALE, AA_LEASE_TIMINGS).
using SetupFunc = std::function<absl::StatusOr<std::unique_ptr<runtime::Manager>>(
    const base::Context&, config::AutoAttachConfig, logging::Logger, const config::ProcessTiming&)>;

// Runs the start sequence with the arguments after the program name; returns the exit status.
int Run(const std::vector<std::string>& arguments, const SetupFunc& setup);

}  // namespace entry

#endif  // CMD_MANAGER_ENTRY_H_
