// The package-based path of AttachCluster (the organisation's PackageBasedAgent flag is on): the
// agent installed as a kapp-controller package, with the attach phases announced to the service
// on the ingest stream. Each call waits for kapp-controller, gathers the facts (the record, the
// agent PackageInstall's checksum, the existing repository and install), asks decide.h what to
// do, and does it: nothing, wait, hand over to the package-based detach, or install (agent
// token, READY_TO_ATTACH, values manifest, repository, install, ATTACH_COMPLETE).
//
// Thread safety: no mutable state after construction (the seams are set before first use); safe
// for concurrent calls on different clusters. Ownership: owned by its clusterOperations, whose
// clients, context and workload-cluster access it uses; holds the token service client and
// shares the event stream factory.
#ifndef INTERNAL_CLUSTEROPS_PACKAGE_ATTACH_H_
#define INTERNAL_CLUSTEROPS_PACKAGE_ATTACH_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/clusterops/events.h"
#include "internal/clusterops/operations.h"
#include "pkg/carvelhelpers/carvelhelpers.h"
#include "pkg/clients/clusterservice/model.h"
#include "pkg/clients/featureflagservice/featureflagservice.h"
#include "pkg/clients/tokenservice/tokenservice.h"
#include "platform/base/context.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"

namespace clusterops {

class clusterOperations;
struct OpsTestPeer;

class PackageAttach {
 public:
  PackageAttach(clusterOperations& ops, std::unique_ptr<tokenservice::TokenServiceClient> tokenserviceClient,
                std::shared_ptr<EventStreamFactory> eventStreamFactory);

  // One step of the package-based attach; the result is AttachCluster's.
  absl::Status Attach(const base::Context& ctx, const std::string& clusterName, const std::string& supervisorNamespace,
                      const std::string& orgID, const std::string& projectID, const AttachConfig& config);

  // ---- seams (set before first use) ----
  void setEventStreamFactory(std::shared_ptr<EventStreamFactory> f) { eventStreamFactory_ = std::move(f); }
  // The factory in use: the default one when none was set.
  std::shared_ptr<EventStreamFactory> eventStreamFactory() const;

 private:
  friend struct OpsTestPeer;

  // Whether the workload cluster serves kapp-controller's PackageInstall and PackageRepository.
  // A cluster that cannot be asked yet is not ready (no error); errors are about its kubeconfig.
  absl::StatusOr<bool> waitKappCrdsReady(const base::Context& ctx, const std::string& clusterName,
                                         const std::string& supervisorNamespace, const logging::Logger& logger);
  // True when the agent PackageInstall is missing or its checksum annotation is not getChecksum's.
  absl::StatusOr<bool> shouldCreateOrUpdatePackageInstall(const base::Context& ctx, const kube::Client& workload,
                                                          const featureflagservice::AgentFeatureFlags& flags,
                                                          const logging::Logger& logger);
  // true: the object exists and needs nothing; ErrRetry: wait for it; false: install.
  absl::StatusOr<bool> checkExistingPackageRepository(const base::Context& ctx, const kube::Client& workload,
                                                      const logging::Logger& logger);
  absl::StatusOr<bool> checkExistingPackageInstall(const base::Context& ctx, const kube::Client& workload,
                                                   const logging::Logger& logger);
  // The agent package's values; the host and CA certificate come from the context.
  carvelhelpers::AgentValues preparePackageValues(const std::string& clusterUID, const std::string& clusterName,
                                                  const std::string& supervisorNamespace, const std::string& orgID,
                                                  bool dataProtectionEnabled, bool policyEnabled,
                                                  const std::string& accessToken) const;
  // SHA-256 (hex) of the context's checksum followed by the flags' checksum.
  std::string getChecksum(const featureflagservice::AgentFeatureFlags* flags) const;
  // The install sequence: agent token, READY_TO_ATTACH, values manifest, repository, install,
  // ATTACH_COMPLETE. ErrRetry when it got as far as it could this call.
  absl::Status installAgentWithPackage(const base::Context& ctx, const std::string& clusterName,
                                       const std::string& supervisorNamespace, const std::string& orgID,
                                       const clusterservice::Cluster& cluster,
                                       const featureflagservice::AgentFeatureFlags& flags, const kube::Client& workload,
                                       const logging::Logger& log);

  clusterOperations& ops_;
  const std::unique_ptr<tokenservice::TokenServiceClient> tokenserviceClient_;

  // Seams.
  std::shared_ptr<EventStreamFactory> eventStreamFactory_;
};

}  // namespace clusterops

#endif  // INTERNAL_CLUSTEROPS_PACKAGE_ATTACH_H_
