/*
 * Polls the agent feature flags and sends a reconcile event when they differ from the remembered
 * ones. The ticker task calls pollFeatureFlags, which gets the organisations ranked by namespace
 * count, asks them in turn until one answers, and compares that answer with the state. The state
 * is written at the end of a poll that got as far as the comparison, so it is the link from one
 * poll to the next.
 */
#include "internal/manager/poller.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "pkg/apis/names.h"
#include "pkg/domainmetrics/domainmetrics.h"
#include "platform/kube/object.h"
#include "platform/runtime/ticker.h"

namespace manager {

// The object is never deleted, so the reference stays valid until the process ends, even while
// static destructors run.
featureFlagState& getFeatureFlagState() {
  static std::once_flag ffStateOnce;
  static featureFlagState* ffState = nullptr;
  std::call_once(ffStateOnce, [] { ffState = new featureFlagState(); });
  return *ffState;
}

absl::StatusOr<std::vector<std::string>> getOrgIDsOrderedByOccurrence(const base::Context& ctx,
                                                                      const kube::Client& client,
                                                                      const logging::Logger& log) {
  kube::Object list = {{"apiVersion", "v1"}, {"kind", "NamespaceList"}};
  kube::ListOptions opts;
  // The selector asks for the label's presence, so namespaces with an empty value are listed too
  // and have to be dropped while counting.
  opts.label_selector = apis::kOrgIDLabel;
  if (absl::Status st = client.List(ctx, &list, opts); !st.ok()) {
    log.Error(st, "failed to list namespaces");
    return st;
  }
  std::map<std::string, int> counts;
  for (const auto& ns : kube::ListItems(list)) {
    auto org = kube::GetLabel(ns, apis::kOrgIDLabel);
    if (org && !org->empty()) ++counts[*org];
  }
  // No organisation is a success with an empty list, which lets the caller count the poll as
  // skipped rather than as an error.
  if (counts.empty()) {
    log.Info("no namespaces with orgID label found");
    return std::vector<std::string>{};
  }
  std::vector<orgIDOccurrence> occurrences;
  for (const auto& [org, n] : counts) occurrences.push_back({org, n});
  // The ID decides between equal counts because std::sort may reorder equal elements, and the
  // order settles which organisation is asked first. Counts of A:1, B:2, org-a:1 and org-b:1 come
  // out as B, A, org-a, org-b.
  std::sort(occurrences.begin(), occurrences.end(), [](const orgIDOccurrence& a, const orgIDOccurrence& b) {
    return a.count != b.count ? a.count > b.count : a.orgID < b.orgID;
  });
  std::vector<std::string> ids;
  for (const auto& o : occurrences) {
    log.Info("found orgID", "orgID", o.orgID, "occurrences", o.count);
    ids.push_back(o.orgID);
  }
  return ids;
}

// Every way out adds exactly one count to the poll metric: skipped, error, disabled, changed or
// unchanged. Keep that when adding an early return, and leave the state alone there as the present
// ones do.
void pollFeatureFlags(const base::Context& ctx, const kube::Client& client,
                      featureflagservice::FeatureFlagServiceClient& featureFlags,
                      base::Channel<runtime::GenericEvent>& trigger, const autoattachctx::AutoAttachCtx& autoAttachCtx,
                      const logging::Logger& log, featureFlagState* state) {
  if (state == nullptr) state = &getFeatureFlagState();
  if (!autoAttachCtx.IsAutoAttachContextReady()) {
    log.Info("auto-attach context is not ready, skipping feature flag polling");
    domainmetrics::CountFlagPoll("skipped");
    return;
  }
  log.Info("starting feature flag polling");

  auto orgIDs = getOrgIDsOrderedByOccurrence(ctx, client, log);
  if (!orgIDs.ok()) {
    log.Error(orgIDs.status(), "failed to get orgIDs");
    domainmetrics::CountFlagPoll("error");
    return;
  }
  if (orgIDs->empty()) {
    log.Info("no orgIDs found, skipping feature flag polling");
    domainmetrics::CountFlagPoll("skipped");
    return;
  }

  // The first organisation to answer settles the poll, even if its answer has the package-based
  // agent off; the loop moves on after a failed fetch, not after an unwelcome answer.
  std::optional<featureflagservice::AgentFeatureFlags> flags;
  std::string fetchedOrg;
  for (const auto& orgID : *orgIDs) {
    log.Info("attempting to fetch feature flags", "orgID", orgID);
    // The service's transports carry no timeouts: one organisation that never answers must not
    // stop the others from being asked, nor hold the poll past its next tick.
    auto [callCtx, cancelCall] = base::Context::WithTimeout(ctx, kFeatureFlagFetchTimeout);
    auto got = featureFlags.Features(callCtx, orgID);
    cancelCall();
    if (got.ok()) {
      log.Info("successfully fetched feature flags", "orgID", orgID);
      flags = *got;
      fetchedOrg = orgID;
      break;
    }
    log.Info("failed to fetch feature flags, trying next orgID", "orgID", orgID, "error",
             std::string(got.status().message()));
  }
  if (!flags) {
    log.Info("failed to fetch feature flags for all orgIDs, will retry next cycle");
    domainmetrics::CountFlagPoll("error");
    return;
  }
  // Leaving before the comparison keeps the values of the last enabled poll. If the URL goes from
  // a to b while the agent is off, the first poll that finds it on again still sees a against b
  // and triggers.
  if (!flags->PackageBasedAgent) {
    log.Info("PackageBasedAgent feature flag is not enabled, will retry", "orgID", fetchedOrg);
    domainmetrics::CountFlagPoll("disabled");
    return;
  }

  // The three comparisons share one variable, so a poll in which all of them differ logs three
  // lines but sends a single event. Against a fresh state, an empty URL with both flags off counts
  // as unchanged.
  bool changed = false;
  if (flags->PackageRepoUrl != state->lastPackageRepoUrl) {
    // An empty remembered URL also follows a poll that saw the URL cleared, so going from x to
    // empty and back to x logs a change and then a first-time set.
    if (!state->lastPackageRepoUrl.empty()) {
      log.Info("PackageRepoUrl has changed, triggering reconciliation", "oldUrl", state->lastPackageRepoUrl, "newUrl",
               flags->PackageRepoUrl);
    } else {
      log.Info("PackageRepoUrl is set for the first time, triggering reconciliation", "newUrl", flags->PackageRepoUrl);
    }
    changed = true;
  }
  if (flags->PolicyWithAgent != state->lastPolicyWithAgent) {
    log.Info("PolicyWithAgent has changed, triggering reconciliation", "oldValue", state->lastPolicyWithAgent,
             "newValue", flags->PolicyWithAgent);
    changed = true;
  }
  if (flags->DataProtectionWithAgent != state->lastDataProtectionWithAgent) {
    log.Info("DataProtectionWithAgent has changed, triggering reconciliation", "oldValue",
             state->lastDataProtectionWithAgent, "newValue", flags->DataProtectionWithAgent);
    changed = true;
  }
  domainmetrics::CountFlagPoll(changed ? "changed" : "unchanged");
  // Blocks until the cluster controller takes it; a stopping manager ends the wait.
  if (changed) (void)trigger.Send(ctx, runtime::GenericEvent{});

  // These come after the comparisons and their log lines, which still need the old values.
  state->lastPackageRepoUrl = flags->PackageRepoUrl;
  state->lastPolicyWithAgent = flags->PolicyWithAgent;
  state->lastDataProtectionWithAgent = flags->DataProtectionWithAgent;
}

absl::Status startFeatureFlagPolling(runtime::ControllerManager& mgr, const kube::Client& client,
                                     std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                                     std::shared_ptr<base::Channel<runtime::GenericEvent>> trigger,
                                     const logging::Logger& log, PollerOptions options) {
  std::shared_ptr<featureflagservice::FeatureFlagServiceClient> featureFlags =
      featureflagservice::NewFeatureFlagServiceClient(autoAttachCtx);
  logging::Logger pollLog = log.WithValues("component", "feature-flag-poller");
  // A time scale of 0.5 turns the 60 s interval into 30 s; the fetch timeout is not affected.
  const std::chrono::nanoseconds interval = options.timeScale.Scaled(kFeatureFlagPollInterval);
  // Options may carry a null clock, and the real one then takes its place, so the dereference in
  // the task is valid.
  std::shared_ptr<base::Clock> clock = options.clock ? std::move(options.clock) : base::RealClock();
  mgr.Add(runtime::RunnableFunc(
      [client, featureFlags, autoAttachCtx, trigger, pollLog, interval, clock](const base::Context& ctx) {
        runtime::RunTicker(
            ctx, interval, [&] { pollFeatureFlags(ctx, client, *featureFlags, *trigger, *autoAttachCtx, pollLog); },
            *clock);
        return absl::OkStatus();
      }));
  return absl::OkStatus();
}

}  // namespace manager
