// Scheme: the registry of kinds a client knows, mapping kind <-> resource and scope.
//
// Kinds are added by registration functions (AddToSchemeFunc), grouped in SchemeBuilders and
// applied in order, the first error stopping the rest. The process-wide DefaultScheme() holds
// every built-in kind this system uses; other registries start empty (NewScheme) and are filled
// by the caller's builders, as a workload-cluster client does.
//
// Registering a kind twice with the same mapping is harmless; registering it with a different
// resource or scope is an error (two registrations disagree about the API).
//
// Thread safety: all methods may be called concurrently (a reader/writer lock guards the maps).
#ifndef PLATFORM_KUBE_SCHEME_H_
#define PLATFORM_KUBE_SCHEME_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "platform/base/mutex.h"
#include "platform/kube/object.h"

namespace kube {

struct KindInfo {
  GroupVersionKind gvk;
  std::string resource;  // plural lower-case resource name ("secrets")
  bool namespaced = true;
};

class Scheme {
 public:
  Scheme() = default;
  Scheme(const Scheme&) = delete;
  Scheme& operator=(const Scheme&) = delete;

  absl::Status AddKind(const KindInfo& info);
  // Adds several kinds of one group-version.
  absl::Status AddKinds(std::string_view group, std::string_view version,
                        const std::vector<std::pair<std::string, std::pair<std::string, bool>>>& kinds);

  // Lookups by kind ("Secret") or by its list kind ("SecretList").
  std::optional<KindInfo> ByKind(const GroupVersionKind& gvk) const;
  std::optional<KindInfo> ByResource(const GroupVersionResource& gvr) const;
  bool Recognizes(const GroupVersionKind& gvk) const { return ByKind(gvk).has_value(); }
  // Every version registered for a group and kind, in registration order.
  std::vector<std::string> VersionsOf(std::string_view group, std::string_view kind) const;
  std::vector<KindInfo> AllKinds() const;

 private:
  mutable base::Mutex mu_;
  std::map<GroupVersionKind, KindInfo> by_kind_ ABSL_GUARDED_BY(mu_);
  std::map<GroupVersionResource, KindInfo> by_resource_ ABSL_GUARDED_BY(mu_);
  std::vector<GroupVersionKind> order_ ABSL_GUARDED_BY(mu_);
};

using AddToSchemeFunc = std::function<absl::Status(Scheme&)>;

// Applies the functions in order; the first error is returned unchanged and the rest are skipped.
absl::Status AddToSchemes(Scheme& scheme, const std::vector<AddToSchemeFunc>& funcs);

// An ordered list of registration functions, usually one per API package.
class SchemeBuilder {
 public:
  SchemeBuilder() = default;
  SchemeBuilder(std::initializer_list<AddToSchemeFunc> funcs) : funcs_(funcs) {}
  void Register(AddToSchemeFunc f) { funcs_.push_back(std::move(f)); }
  absl::Status AddToScheme(Scheme& scheme) const { return AddToSchemes(scheme, funcs_); }
  const std::vector<AddToSchemeFunc>& funcs() const { return funcs_; }

 private:
  std::vector<AddToSchemeFunc> funcs_;
};

// A new, empty registry filled by `funcs` in order; a failure reads "failed to add scheme: <cause>".
absl::StatusOr<std::shared_ptr<Scheme>> NewScheme(const std::vector<AddToSchemeFunc>& funcs);

// The process-wide registry, holding every built-in kind (AddBuiltinKinds) from the first call.
// Shared by default by every client; API packages add their kinds to it at setup.
std::shared_ptr<Scheme> DefaultScheme();

// The resource name the API server would use for a kind it does not tell us about: lower case,
// plural ("Ingress" -> "ingresses", "Policy" -> "policies", "Endpoints" -> "endpoints").
std::string GuessResourceForKind(std::string_view kind);

// ---- registration functions ----
// Built-in groups.
absl::Status AddCoreV1(Scheme& s);                    // "" v1
absl::Status AddAppsV1(Scheme& s);                    // apps/v1
absl::Status AddBatchV1(Scheme& s);                   // batch/v1
absl::Status AddRbacV1(Scheme& s);                    // rbac.authorization.k8s.io/v1
absl::Status AddCoordinationV1(Scheme& s);            // coordination.k8s.io/v1
absl::Status AddApiextensionsV1(Scheme& s);           // apiextensions.k8s.io/v1
absl::Status AddAuthenticationV1(Scheme& s);          // authentication.k8s.io/v1
absl::Status AddAuthorizationV1(Scheme& s);           // authorization.k8s.io/v1
absl::Status AddPolicyV1(Scheme& s);                  // policy/v1
absl::Status AddNetworkingV1(Scheme& s);              // networking.k8s.io/v1
absl::Status AddStorageV1(Scheme& s);                 // storage.k8s.io/v1
absl::Status AddAdmissionRegistrationV1(Scheme& s);   // admissionregistration.k8s.io/v1
// All of the above.
absl::Status AddBuiltinKinds(Scheme& s);
// Cluster API core (cluster.x-k8s.io): Cluster, ClusterClass, Machine, MachineSet,
// MachineDeployment, MachineHealthCheck, MachinePool.
absl::Status AddClusterApiV1beta1(Scheme& s);
absl::Status AddClusterApiV1beta2(Scheme& s);
// kapp-controller: PackageRepository and PackageInstall (packaging.carvel.dev/v1alpha1);
// Package and PackageMetadata (data.packaging.carvel.dev/v1alpha1).
absl::Status AddPackagingV1alpha1(Scheme& s);
absl::Status AddDataPackagingV1alpha1(Scheme& s);

}  // namespace kube

#endif  // PLATFORM_KUBE_SCHEME_H_
