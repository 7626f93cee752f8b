// Tests' way to the private steps of the cluster operations: each forwards to the step of the
// same name (clusterops.h, package_attach.h).
#ifndef INTERNAL_CLUSTEROPS_TESTING_PEER_H_
#define INTERNAL_CLUSTEROPS_TESTING_PEER_H_

#include <map>
#include <optional>
#include <string>

#include "internal/clusterops/clusterops.h"
#include "internal/clusterops/package_attach.h"

namespace clusterops {

// Holds no state: each static takes the operations object and calls straight through it. The first
// three reach methods of clusterOperations itself, the last three go through packageAttach(). C++
// lets an outside struct at private members only as a friend, so its name and namespace have to
// match what those classes declare.
struct OpsTestPeer {
  // Creates or finds the record without the installation that AttachCluster would go on to. The
  // fixture's CreateRecord relies on this and expects forceInstalling to be set for a record just
  // made.
  static absl::StatusOr<EnsuredCluster> ensureCluster(
      clusterOperations& ops, const base::Context& ctx, const std::string& clusterName,
      const std::string& supervisorNamespace, const std::string& orgID, const std::string& projectID,
      const std::optional<std::map<std::string, std::string>>& annotations, const logging::Logger& logger) {
    return ops.ensureCluster(ctx, clusterName, supervisorNamespace, orgID, projectID, annotations, logger);
  }
  // Needs neither a context nor a client and takes the operations as const, so the wanted Secret
  // can be examined without a cluster call being set up.
  static kube::Object getDesiredProxySecret(const clusterOperations& ops) { return ops.getDesiredProxySecret(); }
  static absl::Status reconcileProxySecret(clusterOperations& ops, const base::Context& ctx,
                                           const std::string& clusterName, const std::string& supervisorNamespace,
                                           const kube::Client& workload) {
    return ops.reconcileProxySecret(ctx, clusterName, supervisorNamespace, workload);
  }

  // Has three outcomes, an error, false and true, so a test must check ok() before it reads the
  // bool.
  static absl::StatusOr<bool> waitKappCrdsReady(clusterOperations& ops, const base::Context& ctx,
                                                const std::string& clusterName, const std::string& supervisorNamespace,
                                                const logging::Logger& logger) {
    return ops.packageAttach().waitKappCrdsReady(ctx, clusterName, supervisorNamespace, logger);
  }
  // Passes the pointer on as it is, null included; the caller keeps ownership of the flags.
  static std::string getChecksum(clusterOperations& ops, const featureflagservice::AgentFeatureFlags* flags) {
    return ops.packageAttach().getChecksum(flags);
  }
  // Four strings are followed by two adjacent bools and another string, so swapped arguments still
  // compile: the UID goes before the name, and data protection before policy.
  static carvelhelpers::AgentValues preparePackageValues(clusterOperations& ops, const std::string& clusterUID,
                                                         const std::string& clusterName,
                                                         const std::string& supervisorNamespace,
                                                         const std::string& orgID, bool dataProtectionEnabled,
                                                         bool policyEnabled, const std::string& accessToken) {
    return ops.packageAttach().preparePackageValues(clusterUID, clusterName, supervisorNamespace, orgID,
                                                    dataProtectionEnabled, policyEnabled, accessToken);
  }
};

}  // namespace clusterops

#endif  // INTERNAL_CLUSTEROPS_TESTING_PEER_H_
