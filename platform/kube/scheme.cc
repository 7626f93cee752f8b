/*
 * Keeps a registry that translates between API kinds and their resource names, along with whether
 * each is namespaced. Registration goes through AddKind, which checks an entry against two maps,
 * one keyed by kind and one by resource, and then records its place in an order list. The
 * per-group functions are tables handed to AddKinds, and AddToSchemes runs such functions in
 * sequence. Lookups take the same lock in shared mode and return copies, so a result stays valid
 * after the lock is released. DefaultScheme builds one shared instance on first use and hands out
 * the same pointer afterwards.
 */
#include "platform/kube/scheme.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/base/status.h"

namespace kube {
namespace {

using KindList = std::vector<std::pair<std::string, std::pair<std::string, bool>>>;
// These two name the scope flag in the tables below, where a bare true or false would be hard to
// read.
constexpr bool kNamespaced = true;
constexpr bool kCluster = false;

// The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
// values, which a plain char may hold.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The size test must come first: with a longer suffix the subtraction would wrap around and substr
// would throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Works on spelling alone and does not consult any registry, so an irregular plural has to be
// registered explicitly. The rules are tried in order and the first that fits wins.
std::string GuessResourceForKind(std::string_view kind) {
  std::string k = Lower(kind);
  if (k.empty()) return k;
  // Already plural; without this case the "s" rule below would give "endpointses".
  if (k == "endpoints") return k;
  if (EndsWith(k, "s") || EndsWith(k, "x") || EndsWith(k, "z") || EndsWith(k, "ch") || EndsWith(k, "sh"))
    return k + "es";
  // A "y" becomes "ies" after a consonant and takes a plain "s" after a vowel: "policy" has 'c'
  // before it and gives "policies", while "gateway" has 'a' and gives "gateways". The size test
  // keeps the index valid for the one-letter kind "y", which becomes "ys".
  if (EndsWith(k, "y") && k.size() > 1 && std::string_view("aeiou").find(k[k.size() - 2]) == std::string_view::npos)
    return k.substr(0, k.size() - 1) + "ies";
  return k + "s";
}

// Both conflict checks run before the first insert, so a refused kind leaves the maps and the
// order list as they were. An empty group is accepted because the core API group has no name.
absl::Status Scheme::AddKind(const KindInfo& info) {
  if (info.gvk.kind.empty() || info.gvk.version.empty() || info.resource.empty())
    return base::Errorf("kind {} must have a kind, a version and a resource", info.gvk.String());
  GroupVersionResource gvr{info.gvk.group, info.gvk.version, info.resource};
  // Held exclusively from the first check to the last insert, so two threads cannot both find a
  // kind absent and then both add it.
  base::MutexLock lock(&mu_);
  if (auto it = by_kind_.find(info.gvk); it != by_kind_.end()) {
    // An identical repeat returns before the inserts, which keeps order_ free of duplicates;
    // otherwise VersionsOf would report the same version twice.
    if (it->second.resource == info.resource && it->second.namespaced == info.namespaced) return absl::OkStatus();
    return base::Errorf("double registration of different mappings for {}: resource {} (namespaced {}) and {} (namespaced {})",
                        info.gvk.String(), it->second.resource, it->second.namespaced, info.resource, info.namespaced);
  }
  // The reverse mapping must be unique too: if Widget already owns "widgets" in a group and
  // version, Gadget cannot claim it, or ByResource would have two answers. The same resource name
  // in another version is a different key and is accepted.
  if (auto it = by_resource_.find(gvr); it != by_resource_.end())
    return base::Errorf("double registration of resource {} for kinds {} and {}", gvr.String(),
                        it->second.gvk.kind, info.gvk.kind);
  // The three containers change together under the lock. AllKinds depends on this, since it looks
  // up each entry of order_ in by_kind_ and expects to find it.
  by_kind_.emplace(info.gvk, info);
  by_resource_.emplace(gvr, info);
  order_.push_back(info.gvk);
  return absl::OkStatus();
}

// Each kind is added under its own lock, so this is not one atomic step: a concurrent reader may
// see part of the table, and after an error the kinds listed before the failing one stay
// registered.
absl::Status Scheme::AddKinds(std::string_view group, std::string_view version, const KindList& kinds) {
  for (const auto& [kind, mapping] : kinds)
    RETURN_IF_ERROR(AddKind({{std::string(group), std::string(version), kind}, mapping.first, mapping.second}));
  return absl::OkStatus();
}

// An exact match is tried first, so a kind whose own name ends in "List" is found as itself.
// Otherwise "SecretList" loses its last four characters and is looked up as "Secret"; the result
// then carries the item kind in gvk, not the list kind. A bare "List" shortens to an empty kind,
// which AddKind refuses to store, so it yields nullopt.
std::optional<KindInfo> Scheme::ByKind(const GroupVersionKind& gvk) const {
  base::ReaderMutexLock lock(&mu_);
  if (auto it = by_kind_.find(gvk); it != by_kind_.end()) return it->second;
  if (EndsWith(gvk.kind, "List")) {
    GroupVersionKind item = gvk;
    item.kind.resize(item.kind.size() - 4);
    if (auto it = by_kind_.find(item); it != by_kind_.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<KindInfo> Scheme::ByResource(const GroupVersionResource& gvr) const {
  base::ReaderMutexLock lock(&mu_);
  if (auto it = by_resource_.find(gvr); it != by_resource_.end()) return it->second;
  return std::nullopt;
}

// Scans order_ rather than the map, because the map sorts by key and would lose the registration
// order. An unknown group or kind gives an empty vector.
std::vector<std::string> Scheme::VersionsOf(std::string_view group, std::string_view kind) const {
  base::ReaderMutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& gvk : order_)
    if (gvk.group == group && gvk.kind == kind) out.push_back(gvk.version);
  return out;
}

std::vector<KindInfo> Scheme::AllKinds() const {
  base::ReaderMutexLock lock(&mu_);
  std::vector<KindInfo> out;
  for (const auto& gvk : order_) out.push_back(by_kind_.at(gvk));
  return out;
}

// Nothing is rolled back on failure: whatever earlier functions registered remains in the scheme.
absl::Status AddToSchemes(Scheme& scheme, const std::vector<AddToSchemeFunc>& funcs) {
  for (const auto& f : funcs) RETURN_IF_ERROR(f(scheme));
  return absl::OkStatus();
}

// On failure the partly filled registry is dropped with the local pointer, so a caller gets either
// a complete scheme or an error.
absl::StatusOr<std::shared_ptr<Scheme>> NewScheme(const std::vector<AddToSchemeFunc>& funcs) {
  auto s = std::make_shared<Scheme>();
  absl::Status st = AddToSchemes(*s, funcs);
  if (!st.ok()) return base::Wrap(st, "failed to add scheme");
  return s;
}

std::shared_ptr<Scheme> DefaultScheme() {
  // Initialisation of a function-local static runs once even when several threads make the first
  // call together; the others wait for it to finish.
  static const std::shared_ptr<Scheme> scheme = [] {
    auto s = std::make_shared<Scheme>();
    // The table is compiled in, so a conflict is a fault of this build, found on first use
    // (client creation, before anything runs); going on would leave whole groups unknown.
    if (absl::Status st = AddBuiltinKinds(*s); !st.ok()) {
      // The message is a string_view without a guaranteed terminating null, so it is copied into a
      // string before being passed to %s.
      std::fprintf(stderr, "built-in kinds do not register: %s\n", std::string(st.message()).c_str());
      std::abort();
    }
    return s;
  }();
  return scheme;
}

absl::Status AddCoreV1(Scheme& s) {
  return s.AddKinds("", "v1",
                    {{"Namespace", {"namespaces", kCluster}},
                     {"Node", {"nodes", kCluster}},
                     {"PersistentVolume", {"persistentvolumes", kCluster}},
                     {"ConfigMap", {"configmaps", kNamespaced}},
                     {"Secret", {"secrets", kNamespaced}},
                     {"Service", {"services", kNamespaced}},
                     {"Pod", {"pods", kNamespaced}},
                     {"ServiceAccount", {"serviceaccounts", kNamespaced}},
                     {"Event", {"events", kNamespaced}},
                     {"Endpoints", {"endpoints", kNamespaced}},
                     {"PersistentVolumeClaim", {"persistentvolumeclaims", kNamespaced}},
                     {"ReplicationController", {"replicationcontrollers", kNamespaced}},
                     {"LimitRange", {"limitranges", kNamespaced}},
                     {"ResourceQuota", {"resourcequotas", kNamespaced}},
                     {"PodTemplate", {"podtemplates", kNamespaced}}});
}

absl::Status AddAppsV1(Scheme& s) {
  return s.AddKinds("apps", "v1",
                    {{"Deployment", {"deployments", kNamespaced}},
                     {"StatefulSet", {"statefulsets", kNamespaced}},
                     {"DaemonSet", {"daemonsets", kNamespaced}},
                     {"ReplicaSet", {"replicasets", kNamespaced}},
                     {"ControllerRevision", {"controllerrevisions", kNamespaced}}});
}

absl::Status AddBatchV1(Scheme& s) {
  return s.AddKinds("batch", "v1", {{"Job", {"jobs", kNamespaced}}, {"CronJob", {"cronjobs", kNamespaced}}});
}

absl::Status AddRbacV1(Scheme& s) {
  return s.AddKinds("rbac.authorization.k8s.io", "v1",
                    {{"Role", {"roles", kNamespaced}},
                     {"RoleBinding", {"rolebindings", kNamespaced}},
                     {"ClusterRole", {"clusterroles", kCluster}},
                     {"ClusterRoleBinding", {"clusterrolebindings", kCluster}}});
}

absl::Status AddCoordinationV1(Scheme& s) {
  return s.AddKinds("coordination.k8s.io", "v1", {{"Lease", {"leases", kNamespaced}}});
}

absl::Status AddApiextensionsV1(Scheme& s) {
  return s.AddKinds("apiextensions.k8s.io", "v1",
                    {{"CustomResourceDefinition", {"customresourcedefinitions", kCluster}}});
}

absl::Status AddAuthenticationV1(Scheme& s) {
  return s.AddKinds("authentication.k8s.io", "v1", {{"TokenReview", {"tokenreviews", kCluster}}});
}

absl::Status AddAuthorizationV1(Scheme& s) {
  return s.AddKinds("authorization.k8s.io", "v1",
                    {{"SubjectAccessReview", {"subjectaccessreviews", kCluster}},
                     {"SelfSubjectAccessReview", {"selfsubjectaccessreviews", kCluster}},
                     {"LocalSubjectAccessReview", {"localsubjectaccessreviews", kNamespaced}}});
}

absl::Status AddPolicyV1(Scheme& s) {
  return s.AddKinds("policy", "v1", {{"PodDisruptionBudget", {"poddisruptionbudgets", kNamespaced}}});
}

absl::Status AddNetworkingV1(Scheme& s) {
  return s.AddKinds("networking.k8s.io", "v1",
                    {{"NetworkPolicy", {"networkpolicies", kNamespaced}},
                     {"Ingress", {"ingresses", kNamespaced}},
                     {"IngressClass", {"ingressclasses", kCluster}}});
}

absl::Status AddStorageV1(Scheme& s) {
  return s.AddKinds("storage.k8s.io", "v1", {{"StorageClass", {"storageclasses", kCluster}}});
}

absl::Status AddAdmissionRegistrationV1(Scheme& s) {
  return s.AddKinds("admissionregistration.k8s.io", "v1",
                    {{"ValidatingWebhookConfiguration", {"validatingwebhookconfigurations", kCluster}},
                     {"MutatingWebhookConfiguration", {"mutatingwebhookconfigurations", kCluster}}});
}

// Cluster API and packaging kinds are left out; a client that needs them adds their functions
// itself.
absl::Status AddBuiltinKinds(Scheme& s) {
  return AddToSchemes(s, {AddCoreV1, AddAppsV1, AddBatchV1, AddRbacV1, AddCoordinationV1, AddApiextensionsV1,
                          AddAuthenticationV1, AddAuthorizationV1, AddPolicyV1, AddNetworkingV1, AddStorageV1,
                          AddAdmissionRegistrationV1});
}

namespace {
// One table serves both versions. The version is part of both map keys, so "clusters" in v1beta1
// and in v1beta2 coexist in one scheme, and VersionsOf lists them in the order they were added.
absl::Status AddClusterApi(Scheme& s, std::string_view version) {
  return s.AddKinds("cluster.x-k8s.io", version,
                    {{"Cluster", {"clusters", kNamespaced}},
                     {"ClusterClass", {"clusterclasses", kNamespaced}},
                     {"Machine", {"machines", kNamespaced}},
                     {"MachineSet", {"machinesets", kNamespaced}},
                     {"MachineDeployment", {"machinedeployments", kNamespaced}},
                     {"MachineHealthCheck", {"machinehealthchecks", kNamespaced}},
                     {"MachinePool", {"machinepools", kNamespaced}}});
}
}  // namespace

absl::Status AddClusterApiV1beta1(Scheme& s) { return AddClusterApi(s, "v1beta1"); }
absl::Status AddClusterApiV1beta2(Scheme& s) { return AddClusterApi(s, "v1beta2"); }

absl::Status AddPackagingV1alpha1(Scheme& s) {
  return s.AddKinds("packaging.carvel.dev", "v1alpha1",
                    {{"PackageRepository", {"packagerepositories", kNamespaced}},
                     {"PackageInstall", {"packageinstalls", kNamespaced}}});
}

absl::Status AddDataPackagingV1alpha1(Scheme& s) {
  return s.AddKinds("data.packaging.carvel.dev", "v1alpha1",
                    {{"Package", {"packages", kNamespaced}}, {"PackageMetadata", {"packagemetadatas", kNamespaced}}});
}

}  // namespace kube
