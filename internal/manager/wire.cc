#include "internal/clusterops/operations.h"
#include "internal/controllers/cluster/cluster.h"
#include "internal/controllers/cluster/cluster_events.h"
#include "internal/controllers/config/config.h"
#include "internal/manager/poller.h"
#include "internal/manager/setup.h"
#include "pkg/autoattachctx/context.h"
#include "pkg/domainmetrics/domainmetrics.h"
#include "platform/base/channel.h"
#include "platform/base/status.h"
#include "platform/runtime/events.h"

namespace manager {

absl::Status wireComponents(const base::Context& ctx, runtime::ControllerManager& mgr, const kube::Client& direct,
                            const kube::DynamicClient& dynamic, const config::AutoAttachConfig& config,
                            const logging::Logger& log, const std::string& pod_namespace,
                            const std::string& cluster_api_version, config::TimeScale time_scale) {
  // 1. The shared context, the operations and the reconcile trigger (unbuffered: a sender waits
  // until the cluster controller's channel source takes the event; every sender gives up when the
  // manager stops, so no send outlives the run).
  auto autoAttachCtx = autoattachctx::GetAutoAttachContext(config, log, {.timeScale = time_scale});
  // Kubeconfig Secrets are read through the manager's cached client: the cache keeps them with
  // their data and follows every change by watch, so a rotated kubeconfig is used as soon as the
  // watch delivers it, without a request to the API server on every workload-cluster call.
  clusterops::KubeconfigSecretReader kubeconfigSecrets = [cached = mgr.GetClient()](
      const base::Context& c, const std::string& ns, const std::string& name)
      -> absl::StatusOr<std::shared_ptr<const kube::Object>> {
    return cached.Get(c, {"", "v1", "Secret"}, ns, name);
  };
  // The record phases the service shows: written by the operations' service client, read by the
  // cluster reconciler (for the phase before and after a pass) and by the clusters gauge.
  auto clusterRecords = std::make_shared<domainmetrics::RecordTracker>();
  domainmetrics::SetClusterRecords(clusterRecords);
  // What the operations' steps change is told as Events on the Clusters, read from the cache.
  auto stepEvents = clustercontroller::StepEventsOnClusters(
      mgr.GetClient(), mgr.GetEventRecorderFor(clustercontroller::kEventComponent), cluster_api_version);
  std::shared_ptr<clusterops::Operations> ops =
      clusterops::NewOperations(autoAttachCtx, mgr.GetDirectClient(), log, std::move(kubeconfigSecrets), time_scale,
                                clusterRecords, std::move(stepEvents));
  auto trigger = std::make_shared<base::Channel<runtime::GenericEvent>>();
  domainmetrics::SetContextReadiness([weak = std::weak_ptr(autoAttachCtx)] {
    auto c = weak.lock();
    return c && c->IsAutoAttachContextReady();
  });

  // 2.
  auto configReconciler = configcontroller::NewConfigReconciler(autoAttachCtx, mgr, dynamic, pod_namespace, trigger);
  if (absl::Status st = configReconciler->SetupWithManager(mgr); !st.ok()) {
    return base::Wrap(st, "setup qarn cluster reconciler");
  }

  domainmetrics::SetEventStats([recorder = std::weak_ptr(mgr.GetEventRecorderFor(clustercontroller::kEventComponent))] {
    auto r = recorder.lock();
    return r ? r->Stats() : runtime::EventRecorderStats{};
  });

  // 3.
  log.Info("Setting up cluster controller", "apiVersion", cluster_api_version);
  auto clusterReconciler =
      clustercontroller::NewClusterReconciler(autoAttachCtx, mgr, ops, pod_namespace, trigger, cluster_api_version,
                                              {.timeScale = time_scale});
  clusterReconciler->setClusterRecords(clusterRecords);
  if (absl::Status st = clusterReconciler->SetupWithManager(mgr); !st.ok()) {
    return base::Wrapf(st, "setup qarn cluster {} reconciler", cluster_api_version);
  }

  // 4.
  if (absl::Status st = startFeatureFlagPolling(mgr, direct, autoAttachCtx, trigger, log, {.timeScale = time_scale});
      !st.ok()) {
    return base::Wrap(st, "failed to start feature flag polling");
  }
  return absl::OkStatus();
}

}  // namespace manager
