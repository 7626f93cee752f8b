#include "internal/controllers/cluster/cluster.h"

#include <fmt/format.h>

#include "internal/config/timescale.h"
#include "internal/controllers/cluster/cluster_events.h"
#include "pkg/apis/event_reasons.h"
#include "pkg/apis/names.h"
#include "pkg/domainmetrics/domainmetrics.h"
#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/kube/object.h"
#include "platform/log/context.h"
#include "platform/runtime/ticker.h"

namespace clustercontroller {
namespace {

const kube::GroupVersionKind kNamespaceGVK{"", "v1", "Namespace"};

bool SupportedVersion(const std::string& v) { return v == "v1beta1" || v == "v1beta2"; }

// Set and not the zero time (which some writers render instead of leaving the field out).
bool HasDeletionTimestamp(const nlohmann::json& cluster) {
  auto ts = kube::GetDeletionTimestamp(cluster);
  return ts && !ts->empty() && !ts->starts_with("0001-01-01T00:00:00");
}

// Presence is what counts, whatever the value (the empty value included).
bool HasLabelKey(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* labels = kube::NestedField(obj, {"metadata", "labels"});
  return labels != nullptr && labels->is_object() && labels->contains(key);
}

std::chrono::nanoseconds RequeueInterval() { return config::Scaled(kRequeueInterval); }

// A failure as an Event: the error's text without anything token-like.
void RecordFailure(const base::Context& ctx, const char* reason, const absl::Status& error) {
  runtime::RecordEvent(ctx, runtime::kEventTypeWarning, reason, RedactSecrets(base::Message(error)));
}

// The record phase this process last saw for a cluster ("" when it has seen none).
std::string LastSeenPhase(const std::string& namespace_, const std::string& name) {
  auto last = domainmetrics::Records().Last(namespace_, name);
  return last ? last->first : "";
}

}  // namespace

kube::GroupVersionKind ClusterGVK(const std::string& apiVersion) {
  return {"cluster.x-k8s.io", apiVersion, "Cluster"};
}

bool IsClusterReady(const nlohmann::json& cluster, const std::string& apiVersion) {
  std::string_view type;
  if (apiVersion == "v1beta1") {
    type = "Ready";
  } else if (apiVersion == "v1beta2") {
    type = "ControlPlaneMachinesReady";
  } else {
    return false;
  }
  for (const auto& c : kube::GetConditions(cluster)) {
    if (c.type == type && c.status == "True") return true;
  }
  return false;
}

ClusterReconciler::ClusterReconciler(runtime::CachedClient client, std::shared_ptr<clusterops::Operations> clusterOps,
                                     std::chrono::nanoseconds periodicResyncPeriod, std::string podNamespace,
                                     std::shared_ptr<base::Channel<runtime::GenericEvent>> eventChan,
                                     std::string apiVersion,
                                     std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx, logging::Logger log)
    : ForwardingClient(std::move(client)),
      clusterOps_(std::move(clusterOps)),
      periodicResyncPeriod_(periodicResyncPeriod),
      podNamespace_(std::move(podNamespace)),
      eventChan_(std::move(eventChan)),
      apiVersion_(std::move(apiVersion)),
      autoAttachCtx_(std::move(autoAttachCtx)),
      log_(std::move(log)) {}

std::shared_ptr<ClusterReconciler> NewClusterReconciler(std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                                                        runtime::ControllerManager& mgr,
                                                        std::shared_ptr<clusterops::Operations> clusterOps,
                                                        std::string podNamespace,
                                                        std::shared_ptr<base::Channel<runtime::GenericEvent>> eventChan,
                                                        std::string apiVersion) {
  auto r = std::make_shared<ClusterReconciler>(mgr.GetClient(), std::move(clusterOps),
                                               config::Scaled(kPeriodicResyncPeriod), std::move(podNamespace),
                                               std::move(eventChan), std::move(apiVersion), std::move(autoAttachCtx),
                                               mgr.GetLogger());
  r->setEventRecorder(mgr.GetEventRecorderFor(kEventComponent));
  return r;
}

absl::StatusOr<std::pair<std::string, std::string>> GetOrgAndProjectIDFromNS(const base::Context& ctx,
                                                                             const runtime::ForwardingClient& client,
                                                                             const runtime::Request& request) {
  auto ns = client.Get(ctx, kNamespaceGVK, "", request.namespace_);
  if (!ns.ok()) return ns.status();
  auto org = kube::GetLabel(**ns, apis::kOrgIDLabel);
  auto project = kube::GetLabel(**ns, apis::kProjectIDLabel);
  if (!org || !project) return base::Error("missing orgID or projectID in namespace labels");
  return std::make_pair(*org, *project);
}

absl::Status ClusterReconciler::runPeriodicResync(const base::Context& ctx) const {
  runtime::RunTicker(ctx, periodicResyncPeriod_, [&] {
    // Blocks until the channel source takes it; gives up only when the manager stops.
    (void)eventChan_->Send(ctx, runtime::GenericEvent{});
  });
  return absl::OkStatus();
}

absl::Status ClusterReconciler::SetupWithManager(runtime::ControllerManager& mgr) {
  auto self = shared_from_this();
  mgr.Add(runtime::RunnableFunc([self](const base::Context& ctx) { return self->runPeriodicResync(ctx); }));

  std::weak_ptr<const ClusterReconciler> weak = self;
  auto handler = runtime::EnqueueRequestsFromMapFunc(
      [weak](const base::Context& ctx, const runtime::Object& object) -> std::vector<runtime::Request> {
        auto r = weak.lock();
        return r ? r->mapClustersToReconcileRequests(ctx, object) : std::vector<runtime::Request>{};
      });

  if (!SupportedVersion(apiVersion_)) return base::Errorf("unsupported API version: {}", apiVersion_);
  // Registered without a name of its own: as frameworks do, the kind names it (for metrics); the
  // "qarn-cluster-<version>-controller" of the log lines is for people.
  runtime::Builder b(mgr, "cluster");
  b.For(ClusterGVK(apiVersion_));
  b.WatchesChannel(eventChan_, handler);
  return b.Complete(self).status();
}

std::vector<runtime::Request> ClusterReconciler::mapClustersToReconcileRequests(const base::Context& ctx,
                                                                              const runtime::Object&) const {
  if (!SupportedVersion(apiVersion_)) return {};
  // Names only: a parsed copy of every Cluster would be the largest allocation of a resync.
  auto clusters = ListKeys(ctx, ClusterGVK(apiVersion_));
  if (!clusters.ok()) return {};
  return *std::move(clusters);
}

absl::StatusOr<runtime::Result> ClusterReconciler::Reconcile(const base::Context& parent,
                                                             const runtime::Request& request) {
  auto [bounded, cancel] = base::Context::WithTimeout(
      parent, std::chrono::duration_cast<base::Context::Clock::duration>(reconcileTimeout_));
  base::Context ctx = bounded;
  struct CancelAtExit {
    base::CancelFunc f;
    ~CancelAtExit() { f(); }
  } cancelAtExit{cancel};
  const logging::Logger log =
      logging::FromContext(ctx).WithValues("controller", fmt::format("qarn-cluster-{}-controller", apiVersion_),
                                           "cluster", request, "apiVersion", apiVersion_);
  const auto requeue = runtime::Result::RequeueAfter(RequeueInterval());

  // 1. Nothing reaches the service before the configuration controller has filled the context.
  if (!autoAttachCtx_->IsAutoAttachContextReady()) {
    log.Info("auto-attach context is not ready");
    return base::Error("auto-attach context is not ready");
  }
  // 2.
  if (!SupportedVersion(apiVersion_)) return base::Errorf("unsupported API version: {}", apiVersion_);

  // 3. The Cluster from the cache; gone means nothing left to do.
  auto cluster = Get(ctx, ClusterGVK(apiVersion_), request.namespace_, request.name);
  if (!cluster.ok()) {
    if (kube::IsNotFound(cluster.status())) return runtime::Result::Done();
    log.Error(cluster.status(), "unable to fetch Cluster");
    return cluster.status();
  }

  // Steps below (and the operations they call) record Events on this Cluster.
  ctx = runtime::WithEventTarget(ctx, recorder_, **cluster);

  // 4.
  const std::string name = kube::GetName(**cluster);
  const std::string namespace_ = kube::GetNamespace(**cluster);
  const bool deleting = HasDeletionTimestamp(**cluster);
  const bool ready = IsClusterReady(**cluster, apiVersion_);
  const bool skip = HasLabelKey(**cluster, kSkipAttachLabel);

  // 5.
  auto ids = GetOrgAndProjectIDFromNS(ctx, *this, request);
  if (!ids.ok()) {
    log.Error(ids.status(), "failed to get orgID and projectID from namespace annotations");
    return ids.status();
  }
  const auto& [orgID, projectID] = *ids;
  log.Info("extracted orgID and projectID from namespace annotations", "orgID", orgID, "projectID", projectID);

  // Read before any call to the service refreshes it: Events mark changes, not every pass.
  const std::string priorPhase = LastSeenPhase(namespace_, name);

  // 6. Deletion comes first, ready or not.
  if (deleting) {
    log.Info("Cluster CR is being deleted, proceeding with force deletion from KELMAR");
    auto flags = clusterOps_->Features(ctx, orgID);
    if (!flags.ok()) {
      log.Error(flags.status(), "error fetching feature flags");
      RecordFailure(ctx, apis::kReasonFeatureFlagsUnavailable, flags.status());
      return requeue;
    }
    absl::Status deleted = clusterOps_->DeleteCluster(ctx, name, namespace_, /*force=*/true, orgID,
                                                      {clusterops::DetachWithFeatureFlags(*flags)});
    domainmetrics::CountOperation("forced_delete", deleted);
    if (!deleted.ok()) {
      log.Error(deleted, "failed to delete cluster");
      // The service accepting the forced delete is reported as "need to retry": the designed
      // first half of every forced delete, not a failure. The pass that finds the record gone
      // records ForcedDelete.
      if (!base::IsRetry(deleted)) RecordFailure(ctx, apis::kReasonForcedDeleteFailed, deleted);
      return deleted;
    }
    domainmetrics::Records().Forget(namespace_, name);
    runtime::RecordEvent(ctx, runtime::kEventTypeNormal, apis::kReasonForcedDelete,
                         "The Cluster is being deleted: removed it from the management service by force");
    return runtime::Result::Done();
  }

  // 7.
  if (!ready) {
    log.Info("Cluster is not ready, requeuing reconciliation", "after", RequeueInterval());
    return requeue;
  }

  // 8.
  auto flags = clusterOps_->Features(ctx, orgID);
  if (!flags.ok()) {
    log.Error(flags.status(), "error fetching feature flags");
    RecordFailure(ctx, apis::kReasonFeatureFlagsUnavailable, flags.status());
    return requeue;
  }

  // 9.
  if (skip) log.Info("Skip attaching cluster because it has label `skip-qarn-attach.pellion.com`");

  // 10. Asked before the filter, so labelled and filtered-out clusters are checked too.
  auto imported = clusterOps_->IsOrvexManagedCluster(ctx, name, namespace_);
  if (!imported.ok()) {
    log.Error(imported.status(), "failed to check if cluster is imported");
    return requeue;
  }

  // 11.
  const bool eligible =
      autoattachctx::ShouldAttach(autoAttachCtx_->GetAutoAttachFilter(), name, namespace_) && !skip && !*imported;

  // 12. Not eligible: detach what the service knows of it.
  if (!eligible) {
    auto record = clusterOps_->GetCluster(ctx, name, namespace_, orgID);
    if (!record.ok()) {
      if (clusterops::IsGrpcNotFound(record.status())) {
        log.Info("Cluster is not eligible for auto attach and is not attached, skipping reconciliation");
        // The record this process saw last is gone: the agent finished the detach.
        if (!priorPhase.empty()) {
          runtime::RecordEvent(ctx, runtime::kEventTypeNormal, apis::kReasonDetached,
                               "Detached from the management service");
        }
        return runtime::Result::Done();
      }
      log.Info("failed to get KELMAR cluster", "error", record.status());
      return record.status();
    }
    if (*record == nullptr || !(*record)->meta) return base::Error("missing kelmar cluster metadata");
    log.Info("Cluster is not eligible for auto attach, detaching it gracefully from KELMAR");
    absl::Status detached = clusterOps_->DeleteCluster(ctx, name, namespace_, /*force=*/false, orgID,
                                                       {clusterops::DetachWithFeatureFlags(*flags)});
    domainmetrics::CountOperation("detach", detached);
    if (detached.ok()) {
      log.Info("Cluster detached successfully from KELMAR");
      domainmetrics::Records().Forget(namespace_, name);
      runtime::RecordEvent(ctx, runtime::kEventTypeNormal, apis::kReasonDetached,
                           "Detached from the management service");
      return runtime::Result::Done();
    }
    if (base::IsRetry(detached)) {
      log.Info("Cluster is being detached...");
      if (priorPhase != "DETACHING") {
        runtime::RecordEvent(ctx, runtime::kEventTypeNormal, apis::kReasonDetaching,
                             "The cluster is not eligible for auto attach: detaching it from the management service");
      }
      return requeue;
    }
    log.Error(detached, "failed to detach cluster");
    RecordFailure(ctx, apis::kReasonDetachFailed, detached);
    return detached;
  }

  // 13. Eligible: the next attach step.
  absl::Status attached =
      clusterOps_->AttachCluster(ctx, name, namespace_, orgID, projectID,
                                 {clusterops::WithAutoAttachAnnotation(), clusterops::WithFeatureFlags(*flags)});
  domainmetrics::CountOperation("attach", attached);
  if (attached.ok()) {
    log.Info("no further operation is needed");
    // Seen moving to READY by this process: a restart does not announce every attached cluster
    // again.
    if (!priorPhase.empty() && priorPhase != "READY" && LastSeenPhase(namespace_, name) == "READY") {
      runtime::RecordEvent(ctx, runtime::kEventTypeNormal, apis::kReasonAttached,
                           "Attached to the management service: its agent reports READY");
    }
    return runtime::Result::Done();
  }
  if (base::IsRetry(attached)) {
    log.Info("checking cluster after 30 seconds");
    return requeue;
  }
  log.Error(attached, "failed to attach cluster");
  RecordFailure(ctx, apis::kReasonAttachFailed, attached);
  return attached;
}

}  // namespace clustercontroller
