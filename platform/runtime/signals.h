// Termination-signal handling for the process.
//
// SetupSignalHandler blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// started after it: call it first in main) and starts a thread that waits for them. The first
// signal cancels the returned context; a second one ends the process at once with status 1.
#ifndef PLATFORM_RUNTIME_SIGNALS_H_
#define PLATFORM_RUNTIME_SIGNALS_H_

#include "absl/status/statusor.h"
#include "platform/base/context.h"

namespace runtime {

// May be called once per process; a second call is an error.
absl::StatusOr<base::Context> SetupSignalHandler();

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_SIGNALS_H_
