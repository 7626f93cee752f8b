// Reaching a workload cluster through its kubeconfig Secret, and the proxy Secret kept there.
#include "internal/clusterops/clusterops.h"

#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/net/encoding.h"

namespace clusterops {
namespace {

// The kinds every workload client knows, after any the caller adds.
const kube::AddToSchemeFunc kFixedWorkloadKinds[] = {kube::AddCoreV1, kube::AddBatchV1, kube::AddRbacV1,
                                                     kube::AddPackagingV1alpha1, kube::AddDataPackagingV1alpha1};

// Most workload clients add no kinds of their own, and one is built per call, twice a reconcile:
// they share one registry, built once. A client's scheme is read only and Scheme's lookups are
// safe from any thread.
absl::StatusOr<std::shared_ptr<const kube::Scheme>> FixedWorkloadScheme() {
  // Initialised on the first call, and the language makes later or concurrent callers wait for
  // that one result. An error would be kept in the same way as a registry. Returning it copies the
  // pointer, not the registry.
  static const absl::StatusOr<std::shared_ptr<const kube::Scheme>> scheme =
      kube::NewScheme({std::begin(kFixedWorkloadKinds), std::end(kFixedWorkloadKinds)});
  return scheme;
}

}  // namespace

// Turns the cluster's kubeconfig Secret into connection settings: find the Secret by name, take
// one key from its data, decode the base64, parse the kubeconfig. GetClusterClient and
// GetPackageManager both start here, and nothing is kept between calls, so each asks for the
// Secret anew.
absl::StatusOr<kube::RestConfig> clusterOperations::getClusterRestConfig(const base::Context& ctx,
                                                                         const std::string& clusterName,
                                                                         const std::string& ns) {
  const std::string name = clusterName + kKubeconfigSecretSuffix;
  absl::StatusOr<std::shared_ptr<const kube::Object>> secret;
  // When this source is set it replaces the direct read through client_. Both branches end with a
  // shared, read-only object or an error, so the code below need not know which one ran.
  if (kubeconfigSecrets_) {
    secret = kubeconfigSecrets_(ctx, ns, name);
  } else {
    // A generic object has no type of its own, so these two fields say which kind to read.
    kube::Object got = {{"apiVersion", "v1"}, {"kind", "Secret"}};
    absl::Status err = client_.Get(ctx, {ns, name}, &got);
    if (err.ok()) {
      secret = std::make_shared<const kube::Object>(std::move(got));
    } else {
      secret = err;
    }
  }
  if (!secret.ok()) return base::Wrap(secret.status(), "get cluster kubeconfig secret");
  // Kubernetes keeps the values under data as base64 text, hence the decoding step below. A Secret
  // that exists but lacks the key gets its own message here.
  std::optional<std::string> encoded = kube::NestedString(**secret, {"data", kKubeconfigSecretKey});
  if (!encoded) return base::Error("kubeconfig not found in secret");
  absl::StatusOr<std::string> kubeconfig = net::Base64Decode(*encoded);
  if (!kubeconfig.ok()) return base::Wrap(kubeconfig.status(), "create rest config from kubeconfig");
  // A parse failure is wrapped in the same words as a base64 failure above; only the cause behind
  // them tells the two apart.
  absl::StatusOr<kube::RestConfig> config = kube::RestConfigFromKubeconfigBytes(*kubeconfig);
  if (!config.ok()) return base::Wrap(config.status(), "create rest config from kubeconfig");
  return config;
}

// Builds a client in three steps, each returning early on failure: connection settings, then the
// registry of kinds, then the client itself. The caller's kinds matter only for the choice of
// registry.
absl::StatusOr<kube::Client> clusterOperations::GetClusterClient(const base::Context& ctx,
                                                                 const std::string& clusterName,
                                                                 const std::string& clusterNamespace,
                                                                 std::vector<kube::AddToSchemeFunc> schemeBuilders) {
  absl::StatusOr<kube::RestConfig> config = getClusterRestConfig(ctx, clusterName, clusterNamespace);
  if (!config.ok()) return base::Wrap(config.status(), "get cluster's rest config");
  absl::StatusOr<std::shared_ptr<const kube::Scheme>> scheme;
  if (schemeBuilders.empty()) {
    scheme = FixedWorkloadScheme();
  } else {
    // The list was passed by value, so appending leaves the caller's own list alone. A caller with
    // two entries ends up with seven: its two first, then the five fixed ones. Such a registry is
    // built anew on each call.
    schemeBuilders.insert(schemeBuilders.end(), std::begin(kFixedWorkloadKinds), std::end(kFixedWorkloadKinds));
    scheme = kube::NewScheme(schemeBuilders);
  }
  // NewScheme's error already reads "failed to add scheme: <cause>".
  if (!scheme.ok()) return scheme.status();
  // A new client each call, over the transport shared by every client of the same TLS material:
  // no new connection, no new handshake.
  absl::StatusOr<kube::Client> client = kube::Client::New(*config, kube::ClientOptions{*scheme});
  if (!client.ok()) return base::Wrap(client.status(), "create kubernetes client");
  return client;
}

// Needs only the connection settings, so it builds no client and no registry here. The logger is
// the one the caller passes, not logger_, and the caller owns the result.
absl::StatusOr<std::unique_ptr<carvelhelpers::PackageManager>> clusterOperations::GetPackageManager(
    const base::Context& ctx, const std::string& clusterName, const std::string& clusterNamespace,
    const logging::Logger& logger) {
  absl::StatusOr<kube::RestConfig> config = getClusterRestConfig(ctx, clusterName, clusterNamespace);
  if (!config.ok()) return base::Wrap(config.status(), "get cluster's rest config");
  return carvelhelpers::NewPackageManager(*config, logger);
}

kube::Object clusterOperations::getDesiredProxySecret() const {
  // Asked for on each call, so a changed proxy address shows up as drift at the next reconcile.
  const std::string proxy = autoAttachCtx_->GetProxyHostPort();
  return kube::Object{
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata", {{"name", kProxySecretName}, {"namespace", apis::kAgentNamespace}}},
      {"type", "Opaque"},
      {"stringData",
       {{"HTTP_PROXY", "http://" + proxy},
        {"HTTPS_PROXY", "https://" + proxy},
        {"NO_PROXY", "localhost,svc.local"},
        {"http-url", "https://" + proxy}}},
  };
}

// Brings the proxy Secret on the workload cluster in line with getDesiredProxySecret: nothing to
// do without the namespace, create when the Secret is absent, replace when a value differs.
// Repeating it with nothing changed only reads.
absl::Status clusterOperations::reconcileProxySecret(const base::Context& ctx, const std::string& clusterName,
                                                     const std::string& supervisorNamespace,
                                                     const kube::Client& workload) {
  // Namespaces are cluster-scoped, so the key in the read below has an empty namespace part.
  kube::Object ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}};
  absl::Status err = workload.Get(ctx, {"", apis::kAgentNamespace}, &ns);
  // Without the agent's namespace the Secret goes into the manifest the attach applies.
  if (kube::IsNotFound(err)) return absl::OkStatus();
  // Only a definite "not found" counts as absence; a failed read must not be taken for one.
  if (!err.ok()) return base::Wrap(err, "get kelmar namespace");

  kube::Object desired = getDesiredProxySecret();
  kube::Object existing = {{"apiVersion", "v1"}, {"kind", "Secret"}};
  err = workload.Get(ctx, {apis::kAgentNamespace, kProxySecretName}, &existing);
  if (kube::IsNotFound(err)) {
    logger_.Info("creating proxy secret", "cluster", clusterName, "namespace", supervisorNamespace);
    kube::Object created = desired;
    // The error goes back as it is, including the one for a Secret that someone else created since
    // the read above.
    return workload.Create(ctx, &created);
  }
  if (!err.ok()) return base::Wrap(err, "error getting proxy secret");

  bool drifted = false;
  // Walks the desired keys only and stops at the first mismatch. Additional keys in the stored
  // Secret, its type and its labels do not count as drift.
  for (const auto& [key, value] : desired["stringData"].items()) {
    std::optional<std::string> stored = kube::NestedString(existing, {"data", key});
    // The stored side is base64 under data while the desired side is plain text, so it is decoded
    // before comparing. For a missing key the placeholder result is never read, because the test
    // below checks stored first.
    absl::StatusOr<std::string> decoded = stored ? net::Base64Decode(*stored) : absl::StatusOr<std::string>();
    // Drift is a missing key, a value that does not decode or a different text.
    if (!stored || !decoded.ok() || *decoded != value.get<std::string>()) {
      drifted = true;
      break;
    }
  }
  // Leaving here avoids a write on each reconcile of an unchanged Secret.
  if (!drifted) return absl::OkStatus();
  logger_.Info("proxy secret has drifted, reconciling", "cluster", clusterName, "namespace", supervisorNamespace);
  // A replacement of the whole Secret, unconditional: no resourceVersion.
  kube::Object replacement = desired;
  err = workload.Update(ctx, &replacement);
  if (!err.ok()) return base::Wrap(err, "update proxy secret");
  return absl::OkStatus();
}

// Decides by the presence of one namespace on the workload cluster. False means the cluster
// answered that it is absent; failing to reach the cluster or to read it is an error, which
// callers must not treat as false.
absl::StatusOr<bool> clusterOperations::IsOrvexManagedCluster(const base::Context& ctx,
                                                              const std::string& clusterName,
                                                              const std::string& clusterNamespace) {
  logging::Logger log = logger_.WithValues("clusterName", clusterName, "supervisorNamespace", clusterNamespace);
  absl::StatusOr<kube::Client> workload = GetClusterClient(ctx, clusterName, clusterNamespace);
  if (!workload.ok()) {
    log.Error(workload.status(), "failed to obtain workload cluster client");
    return workload.status();
  }
  kube::Object ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}};
  absl::Status err = workload->Get(ctx, {"", kOrvexNamespace}, &ns);
  if (err.ok()) return true;
  if (kube::IsNotFound(err)) return false;
  // Success has returned above, so this is always a real error, as a StatusOr built from a status
  // requires.
  return err;
}

}  // namespace clusterops
