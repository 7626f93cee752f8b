// The one implementation of Operations. The steps the attach and detach paths are built from are
// private (tests reach them through OpsTestPeer, testing/peer.h); what a path does next is decided
// by the pure tables of decide.h. Everyone outside this package goes through Operations
// (operations.h).
//
// Thread safety: no mutable state after construction (the seams are set before first use); safe
// for concurrent calls on different clusters. Ownership: holds its service clients and its
// package-based path (PackageAttach); shares the auto-attach context.
#ifndef INTERNAL_CLUSTEROPS_CLUSTEROPS_H_
#define INTERNAL_CLUSTEROPS_CLUSTEROPS_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/clusterops/events.h"
#include "internal/clusterops/installer.h"
#include "internal/clusterops/operations.h"
#include "internal/clusterops/timing.h"
#include "pkg/apis/names.h"
#include "pkg/autoattachctx/autoattachctx.h"
#include "pkg/carvelhelpers/carvelhelpers.h"
#include "pkg/clients/clusterservice/client.h"
#include "pkg/clients/featureflagservice/featureflagservice.h"
#include "pkg/clients/tokenservice/tokenservice.h"
#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/log/logger.h"

namespace clusterops {

// Names on the workload cluster.
inline constexpr char kOrvexNamespace[] = "zandor-system-orvex";
inline constexpr char kProxySecretName[] = "orvex-proxy-secret";
inline constexpr char kKubeconfigSecretSuffix[] = "-kubeconfig";
inline constexpr char kKubeconfigSecretKey[] = "value";

inline constexpr char kMalformedClusterError[] = "got malformed cluster with empty fields";

// The agent as a kapp-controller package, in the agent namespace of the workload cluster.
inline constexpr char kAgentPackageRepositoryName[] = "qarn-agent-repo";
inline constexpr char kAgentPackageInstallName[] = "qarn-agent";
inline constexpr char kAgentPackageName[] = "agent.kelmar.pellion.com";
// What the agent PackageInstall carries besides carvelhelpers::kManagedAnnotation: the checksum
// of everything the values depend on (getChecksum) and the SHA-256 of the agent token.
inline constexpr char kChecksumAnnotation[] = "agent.kelmar.pellion.com/checksum";
inline constexpr char kTokenChecksumAnnotation[] = "agent.kelmar.pellion.com/token-checksum";
// kapp-controller's resources (apis::kPackagingApiVersion), which must be served before a
// package-based attach does anything.
inline constexpr const char* kKappRequiredResources[] = {"packageinstalls", "packagerepositories"};
// How long the agent is given to connect, as written into the package values.
inline constexpr char kAgentConnectionTimeout[] = "100s";

// True when t is set and more than d has passed since it (strictly). An unset time never is.
bool hasTimedOut(const clusterservice::Time& t, base::Duration d, const base::Clock& clock = *base::RealClock());

// The record's members the operations read; absent ones read as empty.
std::string recordPhase(const clusterservice::Cluster& c);
clusterservice::Time recordUpdateTime(const clusterservice::Cluster& c);
clusterservice::Time recordHeartbeat(const clusterservice::Cluster& c);
// A record the attach paths cannot judge: absent, or without meta, spec or status.
bool recordMalformed(const clusterservice::Cluster* c);

// What ensureCluster found or made.
struct EnsuredCluster {
  std::shared_ptr<clusterservice::Cluster> cluster;  // null when the service answered without one
  bool forceInstalling = false;                      // created by this call
};

class PackageAttach;
struct OpsTestPeer;

class clusterOperations : public Operations {
 public:
  clusterOperations(logging::Logger logger, kube::Client client,
                    std::unique_ptr<clusterservice::ClusterServiceClient> clusterClient,
                    std::unique_ptr<featureflagservice::FeatureFlagServiceClient> featureflagClient,
                    std::unique_ptr<tokenservice::TokenServiceClient> tokenserviceClient,
                    std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                    std::shared_ptr<EventStreamFactory> eventStreamFactory);
  ~clusterOperations() override;

  // ---- Operations ----
  absl::Status AttachCluster(const base::Context& ctx, const std::string& clusterName,
                             const std::string& supervisorNamespace, const std::string& orgID,
                             const std::string& projectID, std::vector<AttachOption> options = {}) override;
  absl::Status DeleteCluster(const base::Context& ctx, const std::string& clusterName,
                             const std::string& supervisorNamespace, bool force, const std::string& orgID,
                             std::vector<DetachOption> options = {}) override;
  absl::StatusOr<std::shared_ptr<featureflagservice::AgentFeatureFlags>> Features(const base::Context& ctx,
                                                                                 const std::string& orgID) override;
  absl::StatusOr<std::shared_ptr<clusterservice::Cluster>> GetCluster(const base::Context& ctx,
                                                                     const std::string& clusterName,
                                                                     const std::string& clusterNamespace,
                                                                     const std::string& orgID) override;
  absl::StatusOr<kube::Client> GetClusterClient(const base::Context& ctx, const std::string& clusterName,
                                                const std::string& clusterNamespace,
                                                std::vector<kube::AddToSchemeFunc> schemeBuilders = {}) override;
  absl::StatusOr<bool> IsOrvexManagedCluster(const base::Context& ctx, const std::string& clusterName,
                                             const std::string& clusterNamespace) override;

  // ---- seams (set before first use) ----
  void setClock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }
  void setTiming(Timing timing) { timing_ = timing; }
  void setStepEventSink(StepEventSink sink) { stepEvents_ = std::move(sink); }
  void setCleanupBackoff(CleanupBackoff backoff) { cleanupBackoff_ = std::move(backoff); }
  void setManifestDownloadTimeout(base::Duration d) { manifestDownloadTimeout_ = d; }
  // Where kubeconfig Secrets are read; the management-cluster client when none was set.
  void setKubeconfigSecretReader(KubeconfigSecretReader r) { kubeconfigSecrets_ = std::move(r); }
  // The package-based path, with its own seams.
  PackageAttach& packageAttach() { return *packageAttach_; }

  // The timed windows (timing.h) under this instance's time scale.
  base::Duration PackageDetachWaitDuration() const { return timing_.PackageDetachWaitDuration(); }
  base::Duration AttachCompleteWaitDuration() const { return timing_.AttachCompleteWaitDuration(); }
  base::Duration RecentPackageInstallAge() const { return timing_.RecentPackageInstallAge(); }

 private:
  friend class PackageAttach;
  friend struct OpsTestPeer;

  // Tells the step-event sink, if any, what a step changed for a Cluster.
  void noteStep(const std::string& ns, const std::string& name, const char* reason, const std::string& message) const {
    if (stepEvents_) stepEvents_(ns, name, reason, message);
  }

  // Gets the service's record of the cluster, or creates it (then forceInstalling is set).
  absl::StatusOr<EnsuredCluster> ensureCluster(const base::Context& ctx, const std::string& clusterName,
                                               const std::string& supervisorNamespace, const std::string& orgID,
                                               const std::string& projectID,
                                               const std::optional<std::map<std::string, std::string>>& annotations,
                                               const logging::Logger& logger);

  // ---- the manifest-based path of AttachCluster (attach.cc) ----
  absl::Status attachClusterWithManifest(const base::Context& ctx, const std::string& clusterName,
                                         const std::string& supervisorNamespace, const std::string& orgID,
                                         const std::string& projectID, const AttachConfig& config);
  absl::StatusOr<std::string> downloadManifest(const base::Context& ctx, const std::string& link);
  // Appends the desired proxy Secret to an agent manifest as its last document; fails with
  // "marshal proxy secret: %w".
  absl::Status appendProxySecret(std::string* manifest) const;

  // ---- the workload cluster (access.cc) ----
  absl::StatusOr<kube::RestConfig> getClusterRestConfig(const base::Context& ctx, const std::string& clusterName,
                                                        const std::string& ns);
  // A package manager bound to the workload cluster; a new one on every call.
  absl::StatusOr<std::unique_ptr<carvelhelpers::PackageManager>> GetPackageManager(const base::Context& ctx,
                                                                                   const std::string& clusterName,
                                                                                   const std::string& clusterNamespace,
                                                                                   const logging::Logger& logger);
  // The proxy Secret for the context's current proxy host:port.
  kube::Object getDesiredProxySecret() const;
  absl::Status reconcileProxySecret(const base::Context& ctx, const std::string& clusterName,
                                    const std::string& supervisorNamespace, const kube::Client& workload);

  // ---- detach (detach.cc) ----
  absl::Status detachPackageBasedAgent(const base::Context& ctx, const std::string& clusterName,
                                       const std::string& supervisorNamespace, const std::string& orgID,
                                       const clusterservice::Cluster& cluster, const logging::Logger& logger);
  absl::Status CleanupAndForceDetach(const base::Context& ctx, const std::string& clusterName,
                                     const std::string& supervisorNamespace, const std::string& orgID,
                                     const logging::Logger& logger);
  absl::Status CleanupPackageInstall(const base::Context& ctx, const std::string& clusterName,
                                     const std::string& supervisorNamespace, const std::string& orgID,
                                     const logging::Logger& logger);
  // The service's delete and the outcome every detach path shares: gone (no error), accepted
  // (the result logged, ErrRetry) or "failed to detach cluster %w".
  absl::Status deleteRecord(const base::Context& ctx, const std::string& clusterName,
                            const std::string& supervisorNamespace, bool force, const std::string& orgID,
                            const logging::Logger& logger);

  // Constant after construction.
  const logging::Logger logger_;
  const kube::Client client_;
  const std::unique_ptr<clusterservice::ClusterServiceClient> clusterClient_;
  const std::unique_ptr<featureflagservice::FeatureFlagServiceClient> featureflagClient_;
  const std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx_;
  const std::unique_ptr<PackageAttach> packageAttach_;

  // Seams.
  KubeconfigSecretReader kubeconfigSecrets_;
  std::shared_ptr<base::Clock> clock_;
  Timing timing_;
  StepEventSink stepEvents_;
  CleanupBackoff cleanupBackoff_;
  base::Duration manifestDownloadTimeout_;
};

// The workload-cluster side of the detach paths: the manifest-based agent's resources in five
// steps (stopping at the first failure), and one stage of the package-based agent's removal per
// call (ErrRetry while a stage had something to delete).
absl::Status deleteGuestClusterResources(const base::Context& ctx, const kube::Client& client,
                                         const logging::Logger& logger);
absl::Status deleteGuestClusterResourcesForPackageBased(const base::Context& ctx, const kube::Client& client,
                                                        const logging::Logger& logger);

// A clusterOperations over the context's service clients (see NewOperations).
std::unique_ptr<clusterOperations> newClusterOperations(std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                                                        kube::Client client, const logging::Logger& logger,
                                                        std::shared_ptr<domainmetrics::RecordTracker> records = nullptr);

}  // namespace clusterops

#endif  // INTERNAL_CLUSTEROPS_CLUSTEROPS_H_
