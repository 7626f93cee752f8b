/*
 * Builds the object behind Operations and implements its plain record calls: reading a cluster's
 * record, reading feature flags, and finding or creating the record for an attach. NewOperations
 * goes through newClusterOperations, which makes the service clients, and then sets the optional
 * hooks and the timing before handing the object out. The calls turn a service client's answer
 * into shared pointers, so a successful result can still hold a null cluster. The free helpers at
 * the top read single members of a record and tolerate missing parts.
 */
#include "internal/clusterops/clusterops.h"

#include "internal/clusterops/decide.h"
#include "internal/clusterops/package_attach.h"
#include "internal/clusterops/timing.h"
#include "pkg/apis/event_reasons.h"
#include "platform/base/status.h"
#include "platform/runtime/event_recorder.h"

namespace clusterops {

bool hasTimedOut(const clusterservice::Time& t, base::Duration d, const base::Clock& clock) {
  return decide::TimedOut(t, d, clock.Now());
}

std::string recordPhase(const clusterservice::Cluster& c) { return c.GetPhase(); }

clusterservice::Time recordUpdateTime(const clusterservice::Cluster& c) {
  return c.meta ? c.meta->update_time : clusterservice::Time{};
}

// Both levels are tested before the timestamp is read. A record without health details yields an
// unset time, which decide::TimedOut never counts as expired, so a missing heartbeat alone cannot
// make a cluster look overdue.
clusterservice::Time recordHeartbeat(const clusterservice::Cluster& c) {
  return c.status && c.status->health_details ? c.status->health_details->timestamp : clusterservice::Time{};
}

// The null test has to stay first, since the tests after it dereference c.
bool recordMalformed(const clusterservice::Cluster* c) { return c == nullptr || !c->meta || !c->spec || !c->status; }

// The token client and the event stream factory are not kept here but handed on to PackageAttach.
// It receives *this while the members declared after packageAttach_, such as clock_ and timing_,
// are not yet constructed, so its constructor must not use them through that reference.
clusterOperations::clusterOperations(logging::Logger logger, kube::Client client,
                                     std::unique_ptr<clusterservice::ClusterServiceClient> clusterClient,
                                     std::unique_ptr<featureflagservice::FeatureFlagServiceClient> featureflagClient,
                                     std::unique_ptr<tokenservice::TokenServiceClient> tokenserviceClient,
                                     std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                                     std::shared_ptr<EventStreamFactory> eventStreamFactory)
    : logger_(std::move(logger)),
      client_(std::move(client)),
      clusterClient_(std::move(clusterClient)),
      featureflagClient_(std::move(featureflagClient)),
      autoAttachCtx_(std::move(autoAttachCtx)),
      packageAttach_(
          std::make_unique<PackageAttach>(*this, std::move(tokenserviceClient), std::move(eventStreamFactory))),
      clock_(base::RealClock()),
      cleanupBackoff_(DefaultCleanupBackoff()),
      manifestDownloadTimeout_(ManifestDownloadTimeout()) {}

// Defined here because the header only forward-declares PackageAttach, and destroying the
// unique_ptr to it needs the complete type.
clusterOperations::~clusterOperations() = default;

std::unique_ptr<clusterOperations> newClusterOperations(std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                                                        kube::Client client, const logging::Logger& logger,
                                                        std::shared_ptr<domainmetrics::RecordTracker> records) {
  // autoAttachCtx is copied into each argument, not moved: the arguments are evaluated in no fixed
  // order, so a move in one could leave another with a null pointer.
  return std::make_unique<clusterOperations>(
      logger.WithValues("component", "cluster-operations"), std::move(client),
      clusterservice::NewClusterServiceClient(autoAttachCtx, std::move(records)), featureflagservice::NewFeatureFlagServiceClient(autoAttachCtx),
      tokenservice::NewTokenServiceClient(autoAttachCtx), autoAttachCtx, std::make_shared<defaultEventStreamFactory>());
}

std::unique_ptr<Operations> NewOperations(std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                                          kube::Client client, const logging::Logger& logger,
                                          KubeconfigSecretReader kubeconfigSecrets, config::TimeScale timeScale,
                                          std::shared_ptr<domainmetrics::RecordTracker> records,
                                          StepEventSink stepEvents) {
  auto ops = newClusterOperations(std::move(autoAttachCtx), std::move(client), logger, std::move(records));
  // An empty sink or reader is not passed on, which leaves the member empty: noteStep then does
  // nothing. The setters take no lock, so they must run before the object is shared.
  if (stepEvents) ops->setStepEventSink(std::move(stepEvents));
  if (kubeconfigSecrets) ops->setKubeconfigSecretReader(std::move(kubeconfigSecrets));
  ops->setTiming(Timing{timeScale});
  return ops;
}

absl::StatusOr<std::shared_ptr<clusterservice::Cluster>> clusterOperations::GetCluster(
    const base::Context& ctx, const std::string& clusterName, const std::string& clusterNamespace,
    const std::string& orgID) {
  absl::StatusOr<std::optional<clusterservice::Cluster>> got =
      clusterClient_->GetCluster(ctx, clusterName, clusterNamespace, orgID);
  // The status goes back unwrapped, unlike in ensureCluster. Callers have three outcomes to tell
  // apart: an error, success with a null pointer, and success with a record.
  if (!got.ok()) return got.status();
  if (!got->has_value()) return std::shared_ptr<clusterservice::Cluster>();
  return std::make_shared<clusterservice::Cluster>(std::move(**got));
}

absl::StatusOr<std::shared_ptr<featureflagservice::AgentFeatureFlags>> clusterOperations::Features(
    const base::Context& ctx, const std::string& orgID) {
  absl::StatusOr<featureflagservice::AgentFeatureFlags> flags = featureflagClient_->Features(ctx, orgID);
  if (!flags.ok()) return base::Wrap(flags.status(), "get feature flags");
  return std::make_shared<featureflagservice::AgentFeatureFlags>(std::move(*flags));
}

absl::StatusOr<EnsuredCluster> clusterOperations::ensureCluster(
    const base::Context& ctx, const std::string& clusterName, const std::string& supervisorNamespace,
    const std::string& orgID, const std::string& projectID,
    const std::optional<std::map<std::string, std::string>>& annotations, const logging::Logger& logger) {
  absl::StatusOr<std::optional<clusterservice::Cluster>> got =
      clusterClient_->GetCluster(ctx, clusterName, supervisorNamespace, orgID);
  // Any successful answer ends the call here, even one without a record. The result then has a
  // null cluster and forceInstalling false, and nothing is created.
  if (got.ok()) {
    EnsuredCluster found;
    if (got->has_value()) found.cluster = std::make_shared<clusterservice::Cluster>(std::move(**got));
    return found;
  }
  // Only NotFound leads on to creation. Any other failure leaves open whether the record exists,
  // so it is returned instead of risking a second registration.
  if (!IsGrpcNotFound(got.status())) return base::Wrap(got.status(), "get cluster");

  logger.Info("Create cluster in KELMAR");
  clusterservice::Cluster record;
  // The organisation travels in the request's token, never in the record.
  record.full_name = clusterservice::FullName{clusterName, "", supervisorNamespace};
  record.spec = clusterservice::Spec{projectID, ""};
  record.meta = clusterservice::Meta{};
  // Relies on meta having been set just above. With nullopt the "annotations" key stays absent,
  // whereas an empty map is still written as an empty entry.
  if (annotations) record.meta->object_meta["annotations"] = *annotations;
  absl::StatusOr<std::optional<clusterservice::Cluster>> created = clusterClient_->CreateCluster(ctx, &record, orgID);
  if (!created.ok()) return base::Wrap(created.status(), "create cluster");
  // Reported only once the create call has succeeded, so a failed attempt produces no event.
  noteStep(supervisorNamespace, clusterName, apis::kReasonRecordCreated,
           "Registered the cluster with the management service");
  EnsuredCluster made;
  // Set even when the service returned no record, so a caller can see forceInstalling true
  // together with a null cluster.
  made.forceInstalling = true;
  if (created->has_value()) made.cluster = std::make_shared<clusterservice::Cluster>(std::move(**created));
  return made;
}

}  // namespace clusterops
