// Graceful and forced detach, manifest-based and package-based.
#include "extensions/pkg/apis/clusters/v1alpha1/types.h"
#include "internal/clusterops/clusterops.h"
#include "internal/clusterops/decide.h"
#include "internal/clusterops/timing.h"
#include "pkg/apis/event_reasons.h"
#include "pkg/apis/names.h"
#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/runtime/event_recorder.h"

namespace clusterops {
namespace {

// The agent's kinds, or kapp-controller's, may not be served at all on a cluster the agent never
// reached (or that already removed them): then there is nothing of that kind to delete, and a
// detach must not stall on it.
bool KindAbsent(const absl::Status& err) { return kube::IsNotFound(err) || kube::IsNoMatchError(err); }

// The result names a kind only; callers that mean a single object add its name or pass a key.
kube::Object TypeOf(const char* api_version, const char* kind) { return {{"apiVersion", api_version}, {"kind", kind}}; }

// Deletes every object of a kind in the agent namespace, in one request.
absl::Status DeleteAllInAgentNamespace(const base::Context& ctx, const kube::Client& client, const kube::Object& type) {
  kube::ListOptions in;
  // This is what confines the request to the agent's namespace; the type itself carries no
  // namespace.
  in.namespace_ = apis::kAgentNamespace;
  absl::Status err = client.DeleteAllOf(ctx, type, in);
  // An unserved kind counts as done, so the caller moves on to its next kind. Success means the
  // request was accepted: Kubernetes keeps an object with finalizers until they are cleared.
  return KindAbsent(err) ? absl::OkStatus() : err;
}

// Takes the list kind, such as PackageInstallList, not the kind of the items.
absl::StatusOr<size_t> CountInAgentNamespace(const base::Context& ctx, const kube::Client& client, const char* api_version,
                                             const char* list_kind) {
  kube::Object list = TypeOf(api_version, list_kind);
  kube::ListOptions in;
  in.namespace_ = apis::kAgentNamespace;
  absl::Status err = client.List(ctx, &list, in);
  // Zero here lets the staged clean-up pass over a kind the cluster does not serve. Other errors
  // must not become zero, or objects still present would be taken for gone.
  if (KindAbsent(err)) return 0;
  if (!err.ok()) return err;
  return kube::ListItems(list).size();
}

// Returns NotFound to the caller instead of hiding it; both callers accept it as already done.
// Kubernetes removes a namespace in the background, so success only means that removal has begun.
absl::Status DeleteAgentNamespace(const base::Context& ctx, const kube::Client& client) {
  kube::Object ns = TypeOf("v1", "Namespace");
  kube::SetName(ns, apis::kAgentNamespace);
  return client.Delete(ctx, ns);
}

// Kinds the clean-up of a workload cluster touches beyond the fixed ones.
std::vector<kube::AddToSchemeFunc> CleanupSchemes() { return {kube::AddAppsV1, clustersv1alpha1::AddToScheme}; }

}  // namespace

// Each detach path that reaches the service's delete ends here. An accepted delete gives a retry,
// not success, because the record may still exist; only a later call that gets NotFound reports
// the detach as finished. With force false this is one request in a graceful detach, repeated on
// each pass.
absl::Status clusterOperations::deleteRecord(const base::Context& ctx, const std::string& clusterName,
                                             const std::string& supervisorNamespace, bool force,
                                             const std::string& orgID, const logging::Logger& logger) {
  absl::StatusOr<nlohmann::json> result =
      clusterClient_->DeleteCluster(ctx, clusterName, supervisorNamespace, force, orgID);
  if (result.ok()) {
    logger.Info("deletion status", "result", *result);
    // Retry is the normal answer to a successful request, so callers must not treat it as a
    // failure.
    return base::ErrRetry();
  }
  // This is the finishing condition, and it also makes a repeated call after completion harmless.
  if (IsGrpcNotFound(result.status())) {
    logger.Info("cluster has been detached");
    return absl::OkStatus();
  }
  logger.Error(result.status(), "failed to detach cluster");
  return base::WrapAround(result.status(), "failed to detach cluster ", "");
}

// Performs one pass of a detach and never waits inside. The caller is expected to call again on a
// retry status, and each pass reads the record afresh and decides from it. A forced call skips
// that reading and asks the service directly.
absl::Status clusterOperations::DeleteCluster(const base::Context& ctx, const std::string& clusterName,
                                              const std::string& supervisorNamespace, bool force,
                                              const std::string& orgID, std::vector<DetachOption> options) {
  DetachConfig config = ApplyDetachOptions(options);
  logging::Logger log =
      logger_.WithValues("clusterName", clusterName, "supervisorNamespace", supervisorNamespace, "force", force);
  // A cluster whose Cluster object is going away: the service only, the workload cluster may
  // already be gone.
  if (force) return deleteRecord(ctx, clusterName, supervisorNamespace, true, orgID, log);

  absl::StatusOr<std::shared_ptr<clusterservice::Cluster>> got = GetCluster(ctx, clusterName, supervisorNamespace, orgID);
  if (!got.ok()) {
    log.Error(got.status(), "failed to get cluster");
    return got.status();
  }
  // A reference into the StatusOr, valid only as long as that local lives.
  const std::shared_ptr<clusterservice::Cluster>& cluster = *got;
  // The phase and both times decide every step below; a record without them cannot be judged,
  // as on the attach paths.
  if (recordMalformed(cluster.get())) {
    return base::Error(kMalformedClusterError);
  }
  const std::string phase = recordPhase(*cluster);
  log.Info("getting cluster", "phase", phase);

  // With no feature flags given, or the flag off, the manifest-based path below is taken.
  if (config.featureFlags && config.featureFlags->PackageBasedAgent) {
    return detachPackageBasedAgent(ctx, clusterName, supervisorNamespace, orgID, *cluster, log);
  }

  decide::ManifestDetachFacts facts;
  facts.phase = phase;
  facts.updateTime = recordUpdateTime(*cluster);
  facts.heartbeat = recordHeartbeat(*cluster);
  // Read from the configuration on each pass, so a changed threshold applies to a detach already
  // under way.
  facts.forceDetachThreshold = autoAttachCtx_->GetAutoAttachConfig().ForceDetachThreshold;
  // The time comes from the injected clock, which keeps the decision itself free of any clock of
  // its own.
  facts.now = clock_->Now();
  const bool overdue = decide::ManifestDetachOverdue(facts);
  const std::string shown = base::FormatDuration(facts.forceDetachThreshold);
  const std::string lastUpdate = clusterservice::FormatTime(facts.updateTime);
  const std::string lastHeartbeat = clusterservice::FormatTime(facts.heartbeat);
  // With a threshold of ten minutes, a DETACHING record last updated 11 minutes ago goes to the
  // forced path; at exactly ten it is still handled gracefully.
  if (overdue) {
    log.Info(fmt::format("Cluster is being detached for more than {}, force detaching the cluster", shown),
             "lastUpdateTime", lastUpdate, "lastHeartbeat", lastHeartbeat);
    noteStep(supervisorNamespace, clusterName, apis::kReasonForceDetaching,
             fmt::format("The detach has not finished after {}: detaching by force", shown));
    // The forced path cleans the workload cluster itself, no longer relying on the agent to do it.
    return CleanupAndForceDetach(ctx, clusterName, supervisorNamespace, orgID, log);
  }
  log.Info(fmt::format("cluster is being detached for less than {}, keep waiting...", shown), "lastUpdateTime",
           lastUpdate, "last heartbeat", lastHeartbeat);
  // The unforced delete is sent again on every pass until the service answers NotFound or the
  // record becomes overdue.
  return deleteRecord(ctx, clusterName, supervisorNamespace, false, orgID, log);
}

// Goes through all kinds in a single pass and then deletes the namespace, without waiting for
// objects to disappear; the package-based counterpart below does wait. The first error stops it,
// and a later call starts from the top, which works because kinds with nothing left, or not
// served, pass.
absl::Status deleteGuestClusterResources(const base::Context& ctx, const kube::Client& client,
                                         const logging::Logger& logger) {
  struct Step {
    const char* resource;
    kube::Object type;
  };
  // The array order is the deletion order: workloads first, then the extension owners, then the
  // extensions.
  const Step steps[] = {
      {"cronjobs", TypeOf("batch/v1", "CronJob")},
      {"deployments", TypeOf("apps/v1", "Deployment")},
      {"extensionresourceowners", TypeOf(clustersv1alpha1::kApiVersion, clustersv1alpha1::kExtensionResourceOwnerKind)},
      {"extensions", TypeOf(clustersv1alpha1::kApiVersion, clustersv1alpha1::kExtensionKind)},
  };
  for (const auto& step : steps) {
    logger.Info("deleting resources", "resource", step.resource);
    absl::Status err = DeleteAllInAgentNamespace(ctx, client, step.type);
    if (!err.ok()) {
      logger.Error(err, fmt::format("failed to delete {}", step.resource));
      return err;
    }
  }
  logger.Info("deleting resources", "resource", "kelmar namespace");
  absl::Status err = DeleteAgentNamespace(ctx, client);
  // NotFound must pass, or a repeat after the namespace has gone would never reach the deletion of
  // the record.
  if (!err.ok() && !kube::IsNotFound(err)) {
    logger.Error(err, "failed to delete kelmar namespace");
    return err;
  }
  return absl::OkStatus();
}

// Cleans the workload cluster first and forces the record's deletion last. If the clean-up fails
// the record stays, so the next pass of DeleteCluster can still read it, find it overdue and try
// again.
absl::Status clusterOperations::CleanupAndForceDetach(const base::Context& ctx, const std::string& clusterName,
                                                      const std::string& supervisorNamespace, const std::string& orgID,
                                                      const logging::Logger& logger) {
  logging::Logger log = logger.WithValues("operation", "force detach after normal detach failed");
  absl::StatusOr<kube::Client> workload = GetClusterClient(ctx, clusterName, supervisorNamespace, CleanupSchemes());
  // Without a client nothing can be cleaned, so the pass ends here with the record untouched.
  if (!workload.ok()) {
    log.Error(workload.status(), "failed to fetch cluster client");
    return workload.status();
  }
  absl::Status err = deleteGuestClusterResources(ctx, *workload, log);
  if (!err.ok()) {
    log.Error(err, "failed to delete guest cluster resources");
    return err;
  }
  log.Info("deleting kelmar entry", "namespace", supervisorNamespace, "cluster", clusterName, "orgID", orgID);
  // An accepted delete is returned as a retry from here, so one more pass is needed to see
  // NotFound. The package-based path turns the same answer into success.
  return deleteRecord(ctx, clusterName, supervisorNamespace, true, orgID, log);
}

// Each call advances the detach by at most one step: set the flag on the Agent, wait for the
// record to show DETACHING or grow stale, then clean up over several passes and force the record's
// deletion. No progress is stored here; it is read back each time from the Agent, the record and
// the objects left in the cluster.
absl::Status clusterOperations::detachPackageBasedAgent(const base::Context& ctx, const std::string& clusterName,
                                                        const std::string& supervisorNamespace,
                                                        const std::string& orgID, const clusterservice::Cluster& cluster,
                                                        const logging::Logger& logger) {
  logger.Info("Package based agent is enabled");
  // Only the agent's own types are registered, enough to read and update the Agent; the clean-up
  // opens its own client with more.
  absl::StatusOr<kube::Client> workload =
      GetClusterClient(ctx, clusterName, supervisorNamespace, {clustersv1alpha1::AddToScheme});
  if (!workload.ok()) {
    logger.Error(workload.status(), "Failed to get workload cluster client");
    return base::Wrap(workload.status(), "get workload cluster client");
  }

  // Kept as an untyped object because it is written back later; the typed copy made below serves
  // only to read the flag.
  kube::Object agent = TypeOf(clustersv1alpha1::kApiVersion, clustersv1alpha1::kAgentKind);
  absl::Status err = workload->Get(ctx, {apis::kAgentNamespace, AgentName}, &agent);
  decide::PackageDetachFacts facts;
  // A missing Agent and a kind that is not served are treated alike, and neither is an error. The
  // record's phase and times still go through the decision below.
  if (KindAbsent(err)) {
    logger.Info("Agent CR not found, proceeding with cleanup immediately");
  } else {
    // A failed read and an object that cannot be parsed are folded into one status, so both leave
    // through the same error exit.
    absl::StatusOr<clustersv1alpha1::Agent> typed =
        err.ok() ? clustersv1alpha1::FromJson<clustersv1alpha1::Agent>(agent) : absl::StatusOr<clustersv1alpha1::Agent>(err);
    if (!typed.ok()) {
      logger.Error(typed.status(), "Failed to get Agent CR");
      return base::Wrap(typed.status(), "get agent CR");
    }
    // The flag read from the cluster is what stops a second pass from setting it again: once it is
    // true the decision moves on to the waiting gate.
    facts.agent = typed->Spec.Detach ? decide::AgentCR::kDetachSet : decide::AgentCR::kDetachUnset;
  }
  facts.phase = recordPhase(cluster);
  facts.updateTime = recordUpdateTime(cluster);
  facts.heartbeat = recordHeartbeat(cluster);
  facts.wait = PackageDetachWaitDuration();
  facts.now = clock_->Now();

  switch (decide::DecidePackageDetach(facts)) {
    // Chosen while the Agent exists without the flag, whatever the record's phase or age.
    case decide::PackageDetachStep::kSetDetach:
      logger.Info("Updating Agent CR spec.detach to true");
      // The object as read, with only the flag changed: fields this program does not know
      // survive, and the version read makes a concurrent change fail rather than be lost.
      kube::SetNestedField(agent, true, {"spec", "detach"});
      err = workload->Update(ctx, &agent);
      // A conflict with a concurrent writer also ends here; a later call reads the Agent anew
      // before changing it.
      if (!err.ok()) {
        logger.Error(err, "Failed to update Agent CR");
        return base::Wrap(err, "update agent CR");
      }
      logger.Info("Agent CR updated successfully, will wait for agent to complete detachment");
      return base::ErrRetry();
    // Nothing is changed on this path. The wait ends when the phase becomes DETACHING or when
    // either timestamp is older than facts.wait.
    case decide::PackageDetachStep::kWaitForDetaching:
      logger.Info("Waiting for agent to reach DETACHING phase, checking again in 30 seconds");
      return base::ErrRetry();
    case decide::PackageDetachStep::kCleanup:
      break;
  }

  logger.Info("Cleaning up KELMAR agent packages on cluster");
  err = CleanupPackageInstall(ctx, clusterName, supervisorNamespace, orgID, logger);
  // Tested ahead of the general failure because a retry is also a status that is not OK. It means
  // packages were still present, and the record must stay until they are gone.
  if (base::IsRetry(err)) {
    logger.Info("checking cluster after 30 seconds");
    return err;
  }
  if (!err.ok()) {
    logger.Error(err, "Failed to cleanup KELMAR agent packages");
    return base::Wrap(err, "cleanup KELMAR agent packages");
  }
  logger.Info("deleting kelmar entry", "namespace", supervisorNamespace, "cluster", clusterName, "orgID", orgID);
  // Reached only after the clean-up returned OK, so the record outlives the packages and can guide
  // each pass before this one.
  err = deleteRecord(ctx, clusterName, supervisorNamespace, true, orgID, logger);
  // The agent is gone from the cluster: an accepted forced delete finishes the detach.
  return base::IsRetry(err) ? absl::OkStatus() : err;
}

// Opens the client and leaves the work to the staged deletion below. OK and retry go back
// unchanged because the caller tells them apart; only a real failure is logged here.
absl::Status clusterOperations::CleanupPackageInstall(const base::Context& ctx, const std::string& clusterName,
                                                      const std::string& supervisorNamespace, const std::string& orgID,
                                                      const logging::Logger& logger) {
  logging::Logger log = logger.WithValues("operation", "detach for package based agent");
  absl::StatusOr<kube::Client> workload = GetClusterClient(ctx, clusterName, supervisorNamespace, CleanupSchemes());
  if (!workload.ok()) {
    log.Error(workload.status(), "failed to fetch cluster client");
    return workload.status();
  }
  absl::Status err = deleteGuestClusterResourcesForPackageBased(ctx, *workload, log);
  if (err.ok() || base::IsRetry(err)) return err;
  log.Error(err, "failed to delete guest cluster resources");
  return err;
}

// Removes installs, then repositories, then the namespace, and starts a stage only when a count
// shows the previous kind is gone. With one install and one repository, the first pass deletes the
// install and retries, the next deletes the repository and retries, and a third finds neither and
// deletes the namespace, provided each object has vanished by then.
absl::Status deleteGuestClusterResourcesForPackageBased(const base::Context& ctx, const kube::Client& client,
                                                        const logging::Logger& logger) {
  // Both names are needed: the list kind for counting, the plain kind for deleting.
  struct Stage {
    const char* kind;
    const char* list_kind;
  };
  // The order here is the order of removal; exchanging the entries would take the repositories
  // away while installs still exist.
  for (const Stage& stage : {Stage{"PackageInstall", "PackageInstallList"},
                             Stage{"PackageRepository", "PackageRepositoryList"}}) {
    absl::StatusOr<size_t> count = CountInAgentNamespace(ctx, client, apis::kPackagingApiVersion, stage.list_kind);
    if (!count.ok()) {
      logger.Error(count.status(), fmt::format("failed to list {} resources", stage.kind));
      return count.status();
    }
    // The count, not the delete's answer, proves that a stage is finished. Objects held by
    // finalizers are still counted, so the delete is sent again on each pass until none remain.
    if (*count > 0) {
      logger.Info(fmt::format("deleting {} resources", stage.kind), "count", *count);
      absl::Status err = DeleteAllInAgentNamespace(ctx, client, TypeOf(apis::kPackagingApiVersion, stage.kind));
      if (!err.ok()) {
        logger.Error(err, fmt::format("failed to delete {} resources", stage.kind));
        return err;
      }
      // Leaves the loop at once, so the next kind and the namespace are not touched in the same
      // pass.
      return base::ErrRetry();
    }
    logger.Info(fmt::format("{} resources are deleted", stage.kind));
  }
  logger.Info("deleting kelmar namespace");
  absl::Status err = DeleteAgentNamespace(ctx, client);
  // Counts as finished, so a pass repeated after the namespace has gone still returns OK and the
  // caller can go on to the record.
  if (kube::IsNotFound(err)) {
    logger.Info("kelmar namespace already deleted");
  } else if (!err.ok()) {
    logger.Error(err, "failed to delete kelmar namespace");
    return err;
  } else {
    logger.Info("kelmar namespace deletion initiated successfully");
  }
  // OK is returned once the namespace deletion is accepted; its end is not awaited.
  return absl::OkStatus();
}

}  // namespace clusterops
