// The feature-flag poller: once a minute it fetches the agent feature flags of the organisation
// that owns the most supervisor namespaces and, when the flags that shape a package-based agent
// change (repository URL, policy, data protection), wakes the cluster controller through the
// reconcile trigger channel so every agent is brought in line.
//
// Thread safety: the polling task is the only user of the process-wide state, so the state
// needs no lock beyond its once-only creation.
#ifndef INTERNAL_MANAGER_POLLER_H_
#define INTERNAL_MANAGER_POLLER_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "internal/config/timescale.h"
#include "pkg/autoattachctx/autoattachctx.h"
#include "pkg/clients/featureflagservice/featureflagservice.h"
#include "platform/base/channel.h"
#include "platform/base/clock.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"
#include "platform/runtime/events.h"
#include "platform/runtime/manager.h"

namespace manager {

// Unscaled; PollerOptions::timeScale applies to it.
inline constexpr std::chrono::seconds kFeatureFlagPollInterval{60};
// Bound on one organisation's fetch (a safety limit, not scaled).
inline constexpr std::chrono::seconds kFeatureFlagFetchTimeout{20};

struct orgIDOccurrence {
  std::string orgID;
  int count = 0;
};

// What the last poll that found the package-based agent enabled saw.
struct featureFlagState {
  std::string lastPackageRepoUrl;
  bool lastPolicyWithAgent = false;
  bool lastDataProtectionWithAgent = false;
};

// The one state of the process, created empty on first use.
featureFlagState& getFeatureFlagState();

// How the poller keeps time; the defaults are the product's.
struct PollerOptions {
  config::TimeScale timeScale;  // of the poll interval
  std::shared_ptr<base::Clock> clock = base::RealClock();  // the ticker's
};

// Adds the polling task (leader only) to the manager.
absl::Status startFeatureFlagPolling(runtime::ControllerManager& mgr, const kube::Client& client,
                                     std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                                     std::shared_ptr<base::Channel<runtime::GenericEvent>> trigger,
                                     const logging::Logger& log, PollerOptions options = {});

// One poll; every failure is logged and waits for the next tick. `state` defaults to the
// process-wide one.
void pollFeatureFlags(const base::Context& ctx, const kube::Client& client,
                      featureflagservice::FeatureFlagServiceClient& featureFlags,
                      base::Channel<runtime::GenericEvent>& trigger, const autoattachctx::AutoAttachCtx& autoAttachCtx,
                      const logging::Logger& log, featureFlagState* state = nullptr);

// Organisation IDs of labelled namespaces (asked of the API server, not the cache), most
// namespaces first, equal counts in ascending byte order; empty values are not counted.
absl::StatusOr<std::vector<std::string>> getOrgIDsOrderedByOccurrence(const base::Context& ctx,
                                                                      const kube::Client& client,
                                                                      const logging::Logger& log);

}  // namespace manager

#endif  // INTERNAL_MANAGER_POLLER_H_
