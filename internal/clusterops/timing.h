// The fixed waits of the cluster operations, each in one place: a process-wide time scale
// (compressed time for tests and demos) applies by changing these functions alone.
//
// Thresholds given on the command line (ForceDetachThreshold, DisconnectThreshold) are not fixed
// waits and are never scaled.
#ifndef INTERNAL_CLUSTEROPS_TIMING_H_
#define INTERNAL_CLUSTEROPS_TIMING_H_

#include <chrono>

#include "platform/base/duration.h"

namespace clusterops {

// How long a package-based detach waits for the record to show DETACHING (or go stale) before
// it removes the agent's packages itself.
inline base::Duration PackageDetachWaitDuration() { return std::chrono::minutes(5); }

// The first wait between clean-up attempts of the installer; later ones grow by half each time.
inline base::Duration CleanupFirstRetryWait() { return std::chrono::seconds(1); }

// Bound on downloading the agent manifest: a link that never answers must not hold the
// cluster controller's only worker.
inline base::Duration ManifestDownloadTimeout() { return std::chrono::minutes(2); }

}  // namespace clusterops

#endif  // INTERNAL_CLUSTEROPS_TIMING_H_
