// The package manager of one workload cluster: installs the management service's agent there as
// a kapp-controller package.
//
// It makes sure a PackageRepository with the right bundle URL exists and reports whether
// kapp-controller has reconciled it, creates or brings up to date the agent's PackageInstall
// (picking the newest Package version the repository offers), and renders the manifest that
// prepares the cluster for the package (namespace, service account, cluster role binding and the
// values Secret).
//
// Every operation is one step of a reconcile loop: it starts or checks work and returns at once.
// base::ErrRetry() ("need to retry") means work was started or is still in progress.
//
// Thread safety: a PackageManager holds only its clients and logger and keeps nothing between
// calls; its operations may be called concurrently (callers run one at a time per cluster).
// Ownership: the caller owns the manager; it keeps no reference to the configuration or the
// factories it was made from (its clients share connection pools process-wide).
#ifndef PKG_CARVELHELPERS_CARVELHELPERS_H_
#define PKG_CARVELHELPERS_CARVELHELPERS_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/base/context.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/object.h"
#include "platform/kube/scheme.h"
#include "platform/log/logger.h"

namespace carvelhelpers {

// Names on the workload cluster that the rendered manifest and the PackageInstall share (all in
// apis::kAgentNamespace).
inline constexpr std::string_view kServiceAccountName = "qarn-agent-admin";
inline constexpr std::string_view kClusterRoleBindingName = "qarn-agent-admin";
inline constexpr std::string_view kValuesSecretName = "qarn-agent-package-values";
inline constexpr std::string_view kValuesSecretKey = "values.yml";
// Written on every PackageInstall this manager creates.
inline constexpr std::string_view kManagedAnnotation = "agent.kelmar.pellion.com/managed";

// ---- the values document of the agent package ---------------------------------------------------

struct AgentSection {
  std::string ConnectionTimeout;  // "connectTimeout", a duration text ("100s")
  bool EnableWorkload = false;    // "enableWorkload"
  std::string AccessToken;        // "accessToken"
  bool operator==(const AgentSection&) const = default;
};

struct StackConfigSection {
  std::string ClusterUid;           // "clusterUid"
  std::string ClusterName;          // "clusterName"
  std::string OrgID;                // "orgId"
  std::string SupervisorNamespace;  // "supervisorNamespace"
  std::string KelmarHost;           // "kelmarHost"
  std::string TlsCert;              // "tlsCert", PEM text
  bool operator==(const StackConfigSection&) const = default;
};

struct Extension {
  bool Enabled = false;  // "enabled"
  bool operator==(const Extension&) const = default;
};

struct ExtensionsSection {
  std::optional<Extension> DataProtection;  // "dataProtection"
  std::optional<Extension> Policy;          // "policy"
  bool operator==(const ExtensionsSection&) const = default;
};

// Written as YAML with the keys in the order above; a key is left out when its value is empty
// (empty text, false, an absent group, a group whose members are all left out), except that an
// Extension that is present is always written, as "{}" when it is not enabled.
struct AgentValues {
  std::string Namespace;                        // "namespace"
  AgentSection Agent;                           // "agent"
  StackConfigSection StackConfig;               // "stackConfig"
  std::optional<ExtensionsSection> Extensions;  // "extensions"
  bool operator==(const AgentValues&) const = default;
};

// The YAML text of the values, exactly as the values Secret carries it. Fails when a text is not
// valid UTF-8 (YAML is Unicode text); the error names the key, never the value.
absl::StatusOr<std::string> AgentValuesYaml(const AgentValues& values);

// ---- kapp-controller's verdict ------------------------------------------------------------------

// What kapp-controller last reported on a PackageRepository or PackageInstall: the first status
// condition whose status is "True" among the types "ReconcileSucceeded", "Reconciling" and
// "ReconcileFailed". Conditions of other types or statuses are passed over; kNone when no
// condition decides.
enum class ReconcileVerdict { kNone, kSucceeded, kReconciling, kFailed };
ReconcileVerdict GetReconcileVerdict(const kube::Object& obj);

// ---- the package manager ----------------------------------------------------------------------

class PackageManager {
 public:
  virtual ~PackageManager() = default;

  // The four documents that prepare the workload cluster for the package, separated by "---"
  // lines: Namespace, ServiceAccount, ClusterRoleBinding, and the values Secret whose
  // "values.yml" holds AgentValuesYaml(values) in standard Base64.
  virtual absl::StatusOr<std::string> GetManifest(const AgentValues& values) const = 0;

  // Creates the PackageInstall `install_name` in `ns` for the newest version of `package_name`,
  // or updates an existing one whose version, annotations or paused flag differ from what is
  // wanted (keeping its other annotations and fields). OK once created, updated or current;
  // never ErrRetry. Errors: "no candidate version" when no Package of that name exists, the
  // version reader's error, or the API error unchanged (a concurrent change makes the update
  // fail with a conflict; the next call reads again).
  virtual absl::Status InstallAgentPackage(const base::Context& ctx, std::string_view install_name,
                                           std::string_view package_name, std::string_view ns,
                                           const std::map<std::string, std::string>& annotations) = 0;

  // Makes sure the PackageRepository `name` in `ns` fetches the bundle `url`.
  //   OK: it exists with this URL and kapp-controller reports it reconciled, or reports nothing
  //       decisive;
  //   ErrRetry: it was just created or its URL just changed, or kapp-controller is reconciling;
  //   other errors: "failed to get|create|update PackageRepository <ns>/<name>: <cause>", or
  //       "package repository reconcile failed: <usefulErrorMessage>. <friendlyDescription>".
  virtual absl::Status InstallPackageRepository(const base::Context& ctx, std::string_view name, std::string_view ns,
                                                std::string_view url) = 0;
};

// How the manager gets its two clients; a seam for tests.
struct ClientsFactory {
  // The direct client for the workload cluster (lists Packages).
  std::function<absl::StatusOr<kube::Client>(const kube::RestConfig&)> CreateCoreClient;
  // The client for kapp-controller's objects (PackageRepository, PackageInstall).
  std::function<absl::StatusOr<kube::Client>(const kube::RestConfig&)> CreateKappClient;
};

// Both clients are direct kube::Clients over SchemeWithCarvel().
ClientsFactory DefaultClientsFactory();

// The kinds a workload client of this manager knows, filled once per process: kapp-controller's
// packaging.carvel.dev/v1alpha1 (PackageRepository, PackageInstall) and
// data.packaging.carvel.dev/v1alpha1 (Package, PackageMetadata), core v1, batch/v1 and
// rbac.authorization.k8s.io/v1. Shared and thread-safe.
absl::StatusOr<std::shared_ptr<kube::Scheme>> SchemeWithCarvel();

// A manager for the cluster `config` reaches. Uses the first factory given, or
// DefaultClientsFactory(); makes the core client first, then the kapp client. Errors:
// "create kubernetes client: <cause>", "create kapp client: <cause>".
absl::StatusOr<std::unique_ptr<PackageManager>> NewPackageManager(const kube::RestConfig& config, logging::Logger log,
                                                                  const std::vector<ClientsFactory>& factories = {});

}  // namespace carvelhelpers

#endif  // PKG_CARVELHELPERS_CARVELHELPERS_H_
