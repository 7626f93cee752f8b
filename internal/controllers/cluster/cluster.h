// The cluster reconciler: decides for each Cluster API `Cluster` whether it is attached to the
// management service, detached from it gracefully or removed from it by force, and asks the
// cluster operations for the next step. It keeps no state between calls: progress is driven by
// requeues every 30 seconds while a step is under way, by watch events on `Cluster` objects, by
// a full resync every 15 minutes and by the reconcile trigger channel.
//
// Thread safety: the controller runs one reconcile at a time (one worker); the context and the
// operations guard their own state.
#ifndef INTERNAL_CONTROLLERS_CLUSTER_CLUSTER_H_
#define INTERNAL_CONTROLLERS_CLUSTER_CLUSTER_H_

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "internal/clusterops/operations.h"
#include "internal/config/timescale.h"
#include "internal/controllers/cluster/outcome.h"
#include "pkg/domainmetrics/domainmetrics.h"
#include "pkg/autoattachctx/autoattachctx.h"
#include "platform/base/channel.h"
#include "platform/base/clock.h"
#include "platform/log/logger.h"
#include "platform/runtime/controller.h"
#include "platform/runtime/event_recorder.h"
#include "platform/runtime/events.h"
#include "platform/runtime/forwarding_client.h"
#include "platform/runtime/manager.h"

namespace clustercontroller {

inline constexpr char kSkipAttachLabel[] = "skip-qarn-attach.pellion.com";

// Unscaled fixed waits (ClusterReconcilerOptions::timeScale applies to both).
inline constexpr std::chrono::seconds kRequeueInterval{30};
inline constexpr std::chrono::minutes kPeriodicResyncPeriod{15};
// The longest one reconcile may take. The service's transports carry no timeouts of their own,
// so without this bound one unanswered request would hold the controller's only worker, and
// every other cluster with it, forever. Not scaled: it is a safety limit, not a wait.
inline constexpr std::chrono::minutes kReconcileTimeout{3};

// The Cluster API kind of a version ("v1beta1" or "v1beta2").
kube::GroupVersionKind ClusterGVK(const std::string& apiVersion);

// Set and not the zero time (which some writers render instead of leaving the field out).
bool HasDeletionTimestamp(const nlohmann::json& cluster);

// Presence is what counts, whatever the value (the empty value included).
bool HasLabelKey(const nlohmann::json& obj, std::string_view key);

// Ready per version: v1beta1 "Ready" = "True", v1beta2 "ControlPlaneMachinesReady" = "True",
// searched over the whole condition list. An unknown version is never ready.
bool IsClusterReady(const nlohmann::json& cluster, const std::string& apiVersion);

// How a reconciler keeps time; the defaults are the product's.
struct ClusterReconcilerOptions {
  config::TimeScale timeScale;  // of the requeue interval and the resync period
  std::shared_ptr<base::Clock> clock = base::RealClock();  // the resync ticker's
};

class ClusterReconciler : public runtime::Reconciler,
                          public runtime::ForwardingClient,
                          public std::enable_shared_from_this<ClusterReconciler> {
 public:
  ClusterReconciler(runtime::CachedClient client, std::shared_ptr<clusterops::Operations> clusterOps,
                    std::string podNamespace, std::shared_ptr<base::Channel<runtime::GenericEvent>> eventChan,
                    std::string apiVersion, std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                    logging::Logger log, ClusterReconcilerOptions options = {});

  // Registers the resync task and the controller (Cluster watch plus the trigger channel).
  absl::Status SetupWithManager(runtime::ControllerManager& mgr);
  absl::StatusOr<runtime::Result> Reconcile(const base::Context& ctx, const runtime::Request& request) override;

  // One request per cached Cluster of the configured version; none when the list fails.
  std::vector<runtime::Request> mapClustersToReconcileRequests(const base::Context& ctx,
                                                               const runtime::Object& object) const;

  // Where Events about each Cluster go (none: no Events). Set before the controller starts.
  void setEventRecorder(std::shared_ptr<runtime::EventRecorder> recorder) { recorder_ = std::move(recorder); }
  // The record phases last seen for each cluster (what the service client observes): read for
  // the phase before and after each pass, and told when a record or its Cluster is gone. None:
  // every pass looks like the first. Set before the controller starts.
  void setClusterRecords(std::shared_ptr<domainmetrics::RecordTracker> records) { records_ = std::move(records); }

  // For tests: a shorter bound on one reconcile.
  void setReconcileTimeout(std::chrono::nanoseconds timeout) { reconcileTimeout_ = timeout; }

  const std::string& apiVersion() const { return apiVersion_; }
  std::chrono::nanoseconds periodicResyncPeriod() const { return periodicResyncPeriod_; }
  std::chrono::nanoseconds requeueInterval() const { return requeueInterval_; }

 private:
  absl::Status runPeriodicResync(const base::Context& ctx) const;
  // Decides and acts for one Cluster, describing what it did in `outcome` (and handing back the
  // Cluster as read, when it exists).
  absl::StatusOr<runtime::Result> reconcile(const base::Context& ctx, const runtime::Request& request,
                                            Outcome& outcome, std::shared_ptr<const kube::Object>& cluster);
  // Records what an outcome is worth: the operations counter, the forgotten record, the Events.
  void report(const runtime::Request& request, const std::shared_ptr<const kube::Object>& cluster,
              const Outcome& outcome) const;
  std::string lastSeenPhase(const std::string& namespace_, const std::string& name) const;

  const std::shared_ptr<clusterops::Operations> clusterOps_;
  const std::chrono::nanoseconds periodicResyncPeriod_;
  const std::chrono::nanoseconds requeueInterval_;
  const std::shared_ptr<base::Clock> clock_;
  const std::string podNamespace_;
  const std::shared_ptr<base::Channel<runtime::GenericEvent>> eventChan_;
  const std::string apiVersion_;
  const std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx_;
  const logging::Logger log_;
  std::chrono::nanoseconds reconcileTimeout_ = kReconcileTimeout;
  std::shared_ptr<runtime::EventRecorder> recorder_;
  std::shared_ptr<domainmetrics::RecordTracker> records_;
};

// The operations' step events as Events on the Cluster they are about (read from `client`, the
// manager's cache; a Cluster already gone gets none).
clusterops::StepEventSink StepEventsOnClusters(runtime::CachedClient client,
                                               std::shared_ptr<runtime::EventRecorder> recorder,
                                               std::string apiVersion);

// The reconciler over the manager's client, logger and event recorder.
std::shared_ptr<ClusterReconciler> NewClusterReconciler(std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                                                        runtime::ControllerManager& mgr,
                                                        std::shared_ptr<clusterops::Operations> clusterOps,
                                                        std::string podNamespace,
                                                        std::shared_ptr<base::Channel<runtime::GenericEvent>> eventChan,
                                                        std::string apiVersion, ClusterReconcilerOptions options = {});

// The organisation and project IDs from the labels of the request's Namespace (read through
// the given client). Both labels must be present; empty values are returned as they are.
absl::StatusOr<std::pair<std::string, std::string>> GetOrgAndProjectIDFromNS(const base::Context& ctx,
                                                                             const runtime::ForwardingClient& client,
                                                                             const runtime::Request& request);

}  // namespace clustercontroller

#endif  // INTERNAL_CONTROLLERS_CLUSTER_CLUSTER_H_
