// The fixed waits of the cluster operations, each in one place. The timed windows go through
// the operations' time scale, so a process started with AA_TIME_SCALE (tests, demonstrations)
// compresses them all alike.
//
// Thresholds given on the command line (ForceDetachThreshold, DisconnectThreshold) are not fixed
// waits and are never scaled.
#ifndef INTERNAL_CLUSTEROPS_TIMING_H_
#define INTERNAL_CLUSTEROPS_TIMING_H_

#include <chrono>

#include "internal/config/timescale.h"
#include "platform/base/duration.h"

namespace clusterops {

// The timed windows under one time scale (the default: real time). A plain value.
struct Timing {
  config::TimeScale scale;

  // How long a package-based detach waits for the record to show DETACHING (or go stale) before
  // it removes the agent's packages itself.
  base::Duration PackageDetachWaitDuration() const { return scale.Scaled(std::chrono::minutes(5)); }

  // How long a package-based attach leaves a record in ATTACH_COMPLETE (since its last update)
  // for the agent to report READY before it installs the package again.
  base::Duration AttachCompleteWaitDuration() const { return scale.Scaled(std::chrono::minutes(6)); }

  // An agent PackageInstall created longer ago than this is installed again rather than trusted,
  // whatever its status says.
  base::Duration RecentPackageInstallAge() const { return scale.Scaled(std::chrono::hours(1)); }
};

// The first wait between clean-up attempts of the installer; later ones grow by half each time.
inline base::Duration CleanupFirstRetryWait() { return std::chrono::seconds(1); }

// Bound on downloading the agent manifest: a link that never answers must not hold the
// cluster controller's only worker.
inline base::Duration ManifestDownloadTimeout() { return std::chrono::minutes(2); }

}  // namespace clusterops

#endif  // INTERNAL_CLUSTEROPS_TIMING_H_
