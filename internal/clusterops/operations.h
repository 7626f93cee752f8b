// The cluster operations: the one facade through which the cluster controller acts on a workload
// cluster and on the management service's record of it. Each call takes at most one step of an
// attach or detach, re-derived from the record and the workload cluster, and reports success, an
// unfinished step (base::IsRetry) or a failure.
//
// Thread safety: implementations hold no mutable state and are shared by every reconcile worker.
#ifndef INTERNAL_CLUSTEROPS_OPERATIONS_H_
#define INTERNAL_CLUSTEROPS_OPERATIONS_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/config/timescale.h"
#include "pkg/autoattachctx/autoattachctx.h"
#include "pkg/domainmetrics/domainmetrics.h"
#include "pkg/clients/clusterservice/model.h"
#include "pkg/clients/featureflagservice/featureflagservice.h"
#include "platform/base/context.h"
#include "platform/kube/client.h"
#include "platform/kube/scheme.h"
#include "platform/log/logger.h"

namespace clusterops {

inline constexpr char kAutoAttachAnnotation[] = "run.drovik.zandor.com/auto-attach";

struct AttachConfig {
  std::optional<std::map<std::string, std::string>> annotations;
  std::shared_ptr<const featureflagservice::AgentFeatureFlags> featureFlags;
};

struct DetachConfig {
  std::shared_ptr<const featureflagservice::AgentFeatureFlags> featureFlags;
};

using AttachOption = std::function<void(AttachConfig&)>;
using DetachOption = std::function<void(DetachConfig&)>;

// Sets "run.drovik.zandor.com/auto-attach" = "true" on the record a call creates.
AttachOption WithAutoAttachAnnotation();
AttachOption WithFeatureFlags(std::shared_ptr<const featureflagservice::AgentFeatureFlags> flags);
DetachOption DetachWithFeatureFlags(std::shared_ptr<const featureflagservice::AgentFeatureFlags> flags);

// Options start from an empty configuration and apply in the order given.
AttachConfig ApplyAttachOptions(const std::vector<AttachOption>& options);
DetachConfig ApplyDetachOptions(const std::vector<DetachOption>& options);

class Operations {
 public:
  virtual ~Operations() = default;

  virtual absl::Status AttachCluster(const base::Context& ctx, const std::string& clusterName,
                                     const std::string& supervisorNamespace, const std::string& orgID,
                                     const std::string& projectID, std::vector<AttachOption> options = {}) = 0;
  virtual absl::Status DeleteCluster(const base::Context& ctx, const std::string& clusterName,
                                     const std::string& supervisorNamespace, bool force, const std::string& orgID,
                                     std::vector<DetachOption> options = {}) = 0;
  virtual absl::StatusOr<std::shared_ptr<featureflagservice::AgentFeatureFlags>> Features(
      const base::Context& ctx, const std::string& orgID) = 0;
  // The service's error comes back unchanged (a missing record carries code NotFound).
  virtual absl::StatusOr<std::shared_ptr<clusterservice::Cluster>> GetCluster(const base::Context& ctx,
                                                                             const std::string& clusterName,
                                                                             const std::string& clusterNamespace,
                                                                             const std::string& orgID) = 0;
  // A client of the workload cluster whose scheme holds the caller's builders, then the fixed ones.
  virtual absl::StatusOr<kube::Client> GetClusterClient(const base::Context& ctx, const std::string& clusterName,
                                                        const std::string& clusterNamespace,
                                                        std::vector<kube::AddToSchemeFunc> schemeBuilders = {}) = 0;
  virtual absl::StatusOr<bool> IsOrvexManagedCluster(const base::Context& ctx, const std::string& clusterName,
                                                     const std::string& clusterNamespace) = 0;
};

// True when the error carries the gRPC status code NotFound.
bool IsGrpcNotFound(const absl::Status& err);

// Reads a workload cluster's kubeconfig Secret (namespace, name) from the management cluster. A
// missing Secret is a Kubernetes NotFound error, as the API server reports it.
using KubeconfigSecretReader = std::function<absl::StatusOr<std::shared_ptr<const kube::Object>>(
    const base::Context& ctx, const std::string& ns, const std::string& name)>;

// Told what a step changed (a record registered, a manifest applied, a package installed, a
// detach forced), for the Cluster `name` in `ns`: the controller turns each into an Event on that
// Cluster. Called on the reconciling thread; must not block.
using StepEventSink = std::function<void(const std::string& ns, const std::string& name, const std::string& reason,
                                         const std::string& message)>;

// The operations over the context's service clients. `client` reaches the management cluster;
// the workload clusters' kubeconfig Secrets are read with `kubeconfigSecrets` when given (the
// manager passes its cached client, which keeps those Secrets with their data and in step with
// the API server), else with `client`. The timed windows follow `timeScale`. `records`, when
// given, hears of every record the service shows (its phase and health) and of every record found
// gone. `stepEvents`, when given, hears what each step changed. Cannot fail; built once and shared.
std::unique_ptr<Operations> NewOperations(std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                                          kube::Client client, const logging::Logger& logger,
                                          KubeconfigSecretReader kubeconfigSecrets = nullptr,
                                          config::TimeScale timeScale = {},
                                          std::shared_ptr<domainmetrics::RecordTracker> records = nullptr,
                                          StepEventSink stepEvents = nullptr);

}  // namespace clusterops

#endif  // INTERNAL_CLUSTEROPS_OPERATIONS_H_
