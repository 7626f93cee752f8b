/*
 * Moves each Cluster one step per pass towards being attached to the management service or
 * detached from it. Requests come from changes to Clusters and from a ticker whose empty event is
 * mapped to every Cluster of the configured version. Reconcile puts a time limit on the pass,
 * reconcile decides and fills an Outcome, and report then turns that Outcome into metrics and
 * Events. Work still in progress is polled by a fixed requeue, while most failures go back to the
 * runtime as errors.
 */
#include "internal/controllers/cluster/cluster.h"

#include <fmt/format.h>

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

// A version added here also needs its own branch in IsClusterReady, or its Clusters would never
// count as ready and never be attached.
bool SupportedVersion(const std::string& v) { return v == "v1beta1" || v == "v1beta2"; }

}  // namespace

// A zero time in serialized form ("0001-01-01T00:00:00Z") means no deletion was asked for. Taking
// it for a real timestamp would force-delete a live cluster's record.
bool HasDeletionTimestamp(const nlohmann::json& cluster) {
  auto ts = kube::GetDeletionTimestamp(cluster);
  return ts && !ts->empty() && !ts->starts_with("0001-01-01T00:00:00");
}

// Only the key counts: a label whose value is "false" or empty is still present. Missing or
// malformed labels read as absent.
bool HasLabelKey(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* labels = kube::NestedField(obj, {"metadata", "labels"});
  return labels != nullptr && labels->is_object() && labels->contains(key);
}

// Takes the bare version, "v1beta1", without the group in front.
kube::GroupVersionKind ClusterGVK(const std::string& apiVersion) {
  return {"cluster.x-k8s.io", apiVersion, "Cluster"};
}

// The condition that signals readiness differs between the two API versions. A condition that is
// missing, "False" or "Unknown" leaves the Cluster not ready, as does an unsupported version.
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

// Both fixed waits are scaled once, here, and keep that value for the life of the reconciler. A
// null clock option selects the real clock.
ClusterReconciler::ClusterReconciler(runtime::CachedClient client, std::shared_ptr<clusterops::Operations> clusterOps,
                                     std::string podNamespace,
                                     std::shared_ptr<base::Channel<runtime::GenericEvent>> eventChan,
                                     std::string apiVersion,
                                     std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx, logging::Logger log,
                                     ClusterReconcilerOptions options)
    : ForwardingClient(std::move(client)),
      clusterOps_(std::move(clusterOps)),
      periodicResyncPeriod_(options.timeScale.Scaled(kPeriodicResyncPeriod)),
      requeueInterval_(options.timeScale.Scaled(kRequeueInterval)),
      clock_(options.clock ? std::move(options.clock) : base::RealClock()),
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
                                                        std::string apiVersion, ClusterReconcilerOptions options) {
  // Must be owned by a shared_ptr, because SetupWithManager calls shared_from_this().
  auto r = std::make_shared<ClusterReconciler>(mgr.GetClient(), std::move(clusterOps), std::move(podNamespace),
                                               std::move(eventChan), std::move(apiVersion), std::move(autoAttachCtx),
                                               mgr.GetLogger(), std::move(options));
  // The recorder is set after construction; until then report raises no Events.
  r->setEventRecorder(mgr.GetEventRecorderFor(kEventComponent));
  return r;
}

// Without a recorder the result is an empty sink, not one that discards its input. The sink owns
// its client and recorder, so it may outlive the caller's copies.
clusterops::StepEventSink StepEventsOnClusters(runtime::CachedClient client,
                                               std::shared_ptr<runtime::EventRecorder> recorder,
                                               std::string apiVersion) {
  if (!recorder) return nullptr;
  return [client = std::move(client), recorder = std::move(recorder), gvk = ClusterGVK(apiVersion)](
             const std::string& ns, const std::string& name, const std::string& reason, const std::string& message) {
    // The Cluster is looked up only to have an object to hang the Event on. The background context
    // keeps this independent of any reconcile deadline, and a failed lookup just drops the Event.
    auto cluster = client.Get(base::Context::Background(), gvk, ns, name);
    if (!cluster.ok()) return;
    recorder->Event(**cluster, runtime::kEventTypeNormal, reason, message);
  };
}

// The IDs are labels on the Cluster's namespace, not on the Cluster, so all Clusters of a
// namespace share them. The Namespace is itself cluster-scoped, hence the empty namespace
// argument. Both labels must be present; one alone is an error.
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

// Occupies its runnable until the manager stops, so returning OK marks an ordinary shutdown. The
// event carries no object, since the mapping function ignores it and lists the Clusters itself.
absl::Status ClusterReconciler::runPeriodicResync(const base::Context& ctx) const {
  runtime::RunTicker(
      ctx, periodicResyncPeriod_,
      [&] {
        // Blocks until the channel source takes it; gives up only when the manager stops.
        (void)eventChan_->Send(ctx, runtime::GenericEvent{});
      },
      *clock_);
  return absl::OkStatus();
}

absl::Status ClusterReconciler::SetupWithManager(runtime::ControllerManager& mgr) {
  auto self = shared_from_this();
  // The runnable holds a strong reference, so the ticker never runs on a destroyed reconciler.
  mgr.Add(runtime::RunnableFunc([self](const base::Context& ctx) { return self->runPeriodicResync(ctx); }));

  // The mapping function holds only a weak reference and so does not keep the reconciler alive;
  // once it is gone, an event maps to no requests.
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
  // Two sources feed one queue: a changed Cluster enqueues itself, while an event on the channel
  // enqueues all of them.
  b.For(ClusterGVK(apiVersion_));
  b.WatchesChannel(eventChan_, handler);
  return b.Complete(self).status();
}

std::vector<runtime::Request> ClusterReconciler::mapClustersToReconcileRequests(const base::Context& ctx,
                                                                              const runtime::Object&) const {
  if (!SupportedVersion(apiVersion_)) return {};
  // Names only: a parsed copy of every Cluster would be the largest allocation of a resync.
  auto clusters = ListKeys(ctx, ClusterGVK(apiVersion_));
  // A mapping function cannot return an error, so a failed listing yields no requests and the next
  // tick tries again.
  if (!clusters.ok()) return {};
  return *std::move(clusters);
}

// The outcome and the Cluster are filled in by reconcile through references, so report runs once
// after every return path, early ones included.
absl::StatusOr<runtime::Result> ClusterReconciler::Reconcile(const base::Context& parent,
                                                             const runtime::Request& request) {
  auto [bounded, cancel] = base::Context::WithTimeout(
      parent, std::chrono::duration_cast<base::Context::Clock::duration>(reconcileTimeout_));
  // Cancels on every way out, which releases the timeout as soon as the pass ends instead of when
  // it expires.
  struct CancelAtExit {
    base::CancelFunc f;
    ~CancelAtExit() { f(); }
  } cancelAtExit{cancel};
  Outcome outcome;
  std::shared_ptr<const kube::Object> cluster;
  absl::StatusOr<runtime::Result> result = reconcile(bounded, request, outcome, cluster);
  // By now the guard inside reconcile has stored the phase after the pass, so report can compare
  // both phases. The request is passed along because the Cluster pointer is null when the object
  // was not found.
  report(request, cluster, outcome);
  return result;
}

// An empty string stands both for "no record store" and for "no phase seen yet".
std::string ClusterReconciler::lastSeenPhase(const std::string& namespace_, const std::string& name) const {
  if (!records_) return "";
  auto last = records_->Last(namespace_, name);
  return last ? last->first : "";
}

void ClusterReconciler::report(const runtime::Request& request, const std::shared_ptr<const kube::Object>& cluster,
                               const Outcome& outcome) const {
  // Steps that are not operations have an empty name and are not counted.
  if (std::string_view op = OperationOf(outcome.step); !op.empty()) domainmetrics::CountOperation(op, outcome.result);
  // Forgetting has to wait until the phase after the pass has been read, or that phase would
  // always be empty here. It goes by the request's name and so works without a Cluster object.
  if (records_ && RecordGone(outcome)) records_->Forget(request.namespace_, request.name);
  if (!recorder_ || !cluster) return;
  for (const EventNote& e : EventsFor(outcome)) recorder_->Event(*cluster, e.type, e.reason, e.message);
}

absl::StatusOr<runtime::Result> ClusterReconciler::reconcile(const base::Context& bounded,
                                                             const runtime::Request& request, Outcome& outcome,
                                                             std::shared_ptr<const kube::Object>& clusterOut) {
  base::Context ctx = bounded;
  const logging::Logger log =
      logging::FromContext(ctx).WithValues("controller", fmt::format("qarn-cluster-{}-controller", apiVersion_),
                                           "cluster", request, "apiVersion", apiVersion_);
  // The shared answer for "look again later". With a time scale of 0.01 the 30 s interval becomes
  // 300ms.
  const auto requeue = runtime::Result::RequeueAfter(requeueInterval_);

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
    if (kube::IsNotFound(cluster.status())) {
      // The output pointer stays null on this path, so no Event is raised for an object that no
      // longer exists.
      outcome.clusterGone = true;
      return runtime::Result::Done();
    }
    log.Error(cluster.status(), "unable to fetch Cluster");
    return cluster.status();
  }
  // Handed out before the later steps can fail, so that a pass ending in an error still has an
  // object for its Events.
  clusterOut = *cluster;

  // 4.
  const std::string name = kube::GetName(**cluster);
  const std::string namespace_ = kube::GetNamespace(**cluster);
  // These answers come from one cached copy, so the whole pass decides on the same state even if
  // the Cluster changes meanwhile.
  const bool deleting = HasDeletionTimestamp(**cluster);
  const bool ready = IsClusterReady(**cluster, apiVersion_);
  const bool skip = HasLabelKey(**cluster, kSkipAttachLabel);

  // 5.
  auto ids = GetOrgAndProjectIDFromNS(ctx, *this, request);
  // This ends the pass for a Cluster being deleted as well, because the forced delete below needs
  // orgID.
  if (!ids.ok()) {
    log.Error(ids.status(), "failed to get orgID and projectID from namespace annotations");
    return ids.status();
  }
  const auto& [orgID, projectID] = *ids;
  log.Info("extracted orgID and projectID from namespace annotations", "orgID", orgID, "projectID", projectID);

  // Read before any call to the service refreshes it: Events mark changes, not every pass.
  outcome.phaseBefore = lastSeenPhase(namespace_, name);
  // Reads the phase again on whichever return is taken from here on. It is declared after the name
  // and namespace it refers to, so it is destroyed before them. Passes that end earlier leave both
  // phases empty.
  struct PhaseAfterAtExit {
    const ClusterReconciler* self;
    Outcome& outcome;
    const std::string& namespace_;
    const std::string& name;
    ~PhaseAfterAtExit() { outcome.phaseAfter = self->lastSeenPhase(namespace_, name); }
  } phaseAfterAtExit{this, outcome, namespace_, name};

  // 6. Deletion comes first, ready or not.
  if (deleting) {
    // Neither readiness, the skip label nor the name filter is consulted on this path.
    log.Info("Cluster CR is being deleted, proceeding with force deletion from KELMAR");
    auto flags = clusterOps_->Features(ctx, orgID);
    if (!flags.ok()) {
      log.Error(flags.status(), "error fetching feature flags");
      // This replaces the whole Outcome, so the phase read earlier is passed back in to survive
      // the assignment. The phase after is still filled in by the guard on return.
      outcome = {Outcome::Step::kFlagsUnavailable, flags.status(), outcome.phaseBefore};
      return requeue;
    }
    outcome.step = Outcome::Step::kForcedDelete;
    // Here any result but OK goes back as an error; the retry status gets no separate treatment,
    // unlike in the graceful detach below.
    outcome.result = clusterOps_->DeleteCluster(ctx, name, namespace_, /*force=*/true, orgID,
                                                {clusterops::DetachWithFeatureFlags(*flags)});
    if (!outcome.result.ok()) {
      log.Error(outcome.result, "failed to delete cluster");
      return outcome.result;
    }
    return runtime::Result::Done();
  }

  // 7.
  if (!ready) {
    log.Info("Cluster is not ready, requeuing reconciliation", "after", requeueInterval_);
    return requeue;
  }

  // 8.
  auto flags = clusterOps_->Features(ctx, orgID);
  // Missing flags requeue at the fixed interval instead of returning an error; the failure still
  // reaches report through the outcome. The flags fetched here serve whichever of detach or attach
  // follows, so one pass works with one set.
  if (!flags.ok()) {
    log.Error(flags.status(), "error fetching feature flags");
    outcome = {Outcome::Step::kFlagsUnavailable, flags.status(), outcome.phaseBefore};
    return requeue;
  }

  // 9.
  if (skip) log.Info("Skip attaching cluster because it has label `skip-qarn-attach.pellion.com`");

  // 10. Asked before the filter, so labelled and filtered-out clusters are checked too.
  auto imported = clusterOps_->IsOrvexManagedCluster(ctx, name, namespace_);
  // An unknown answer must not be read as "not imported", which could attach a cluster that is
  // managed already. The pass stops and asks again later.
  if (!imported.ok()) {
    log.Error(imported.status(), "failed to check if cluster is imported");
    return requeue;
  }

  // 11.
  const bool eligible =
      autoattachctx::ShouldAttach(autoAttachCtx_->GetAutoAttachFilter(), name, namespace_) && !skip && !*imported;

  // 12. Not eligible: detach what the service knows of it.
  if (!eligible) {
    // The record is looked up first so that a cluster that was never attached ends here without a
    // detach being started.
    auto record = clusterOps_->GetCluster(ctx, name, namespace_, orgID);
    if (!record.ok()) {
      // For a skipped or filtered-out cluster this is the settled state, so nothing is requeued; a
      // later change or the periodic resync brings it back.
      if (clusterops::IsGrpcNotFound(record.status())) {
        log.Info("Cluster is not eligible for auto attach and is not attached, skipping reconciliation");
        outcome.step = Outcome::Step::kNotAttached;
        return runtime::Result::Done();
      }
      log.Info("failed to get KELMAR cluster", "error", record.status());
      return record.status();
    }
    // An OK status does not guarantee a usable record, so an absent one or one without metadata
    // stops the pass before the detach.
    if (*record == nullptr || !(*record)->meta) return base::Error("missing kelmar cluster metadata");
    log.Info("Cluster is not eligible for auto attach, detaching it gracefully from KELMAR");
    outcome.step = Outcome::Step::kDetach;
    outcome.result = clusterOps_->DeleteCluster(ctx, name, namespace_, /*force=*/false, orgID,
                                                {clusterops::DetachWithFeatureFlags(*flags)});
    if (outcome.result.ok()) {
      log.Info("Cluster detached successfully from KELMAR");
      return runtime::Result::Done();
    }
    // A retry status means the detach is under way, not that it failed. Each later pass finds the
    // record again and repeats the call, until the detach returns OK or the lookup answers not
    // found.
    if (base::IsRetry(outcome.result)) {
      log.Info("Cluster is being detached...");
      return requeue;
    }
    log.Error(outcome.result, "failed to detach cluster");
    return outcome.result;
  }

  // 13. Eligible: the next attach step.
  outcome.step = Outcome::Step::kAttach;
  // A single call makes whatever progress is possible now and does not wait for the agent, so an
  // attach spreads over several passes. The annotation option is given only here and marks the
  // attach as automatic.
  outcome.result =
      clusterOps_->AttachCluster(ctx, name, namespace_, orgID, projectID,
                                 {clusterops::WithAutoAttachAnnotation(), clusterops::WithFeatureFlags(*flags)});
  // OK means nothing is left to do for this cluster, so it is not polled any more; the resync
  // still revisits it.
  if (outcome.result.ok()) {
    log.Info("no further operation is needed");
    return runtime::Result::Done();
  }
  // Retry means a further step is due, so the same call is made again after the interval. Other
  // errors are returned to the runtime.
  if (base::IsRetry(outcome.result)) {
    log.Info("checking cluster after 30 seconds");
    return requeue;
  }
  log.Error(outcome.result, "failed to attach cluster");
  return outcome.result;
}

}  // namespace clustercontroller
