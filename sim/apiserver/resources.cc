/*
 * Ranks API version names and builds the set of kinds the server knows from the start. A version
 * string is parsed into a rank and the comparison works on ranks, so sorting a list of versions
 * with it puts the preferred one first. Every built-in kind goes through one helper that derives
 * the list kind and the singular from the kind. The review kinds are flagged in a last pass,
 * before the list is returned as pointers to const.
 */
#include "sim/apiserver/resources.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace sim::apiserver {

// Parses "v", a major number and optionally beta or alpha with its own number. v2 gives kind 3,
// major 2; v1beta10 gives kind 2, major 1, minor 10; v11alpha2 gives kind 1, major 11, minor 2.
// Whatever does not fit the whole pattern keeps kind 0 and is later compared by its text.
VersionRank Rank(const std::string& v) {
  VersionRank r{0, 0, 0, v};
  // The cast matters because isdigit is undefined for negative char values.
  if (v.size() < 2 || v[0] != 'v' || !std::isdigit(static_cast<unsigned char>(v[1]))) return r;
  size_t i = 1;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
  int major = std::stoi(v.substr(1, i - 1));
  if (i == v.size()) return VersionRank{3, major, 0, v};
  std::string rest = v.substr(i);
  for (auto [word, kind] : {std::pair{"beta", 2}, std::pair{"alpha", 1}}) {
    size_t n = std::strlen(word);
    // The size test demands at least one digit after the word: all_of is true for an empty range,
    // so v1beta would otherwise reach stoi with an empty string.
    if (rest.compare(0, n, word) == 0 && rest.size() > n &&
        std::all_of(rest.begin() + n, rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return VersionRank{kind, major, std::stoi(rest.substr(n)), v};
    }
  }
  return r;
}

// Ordering for std::sort, true when a must come before b. Equal ranks give false both ways, which
// sort requires. Kind decides first, so v1beta2 precedes v11alpha2; the text counts only between
// two names of kind 0.
bool HigherPriority(const std::string& a, const std::string& b) {
  VersionRank x = Rank(a), y = Rank(b);
  if (x.kind != y.kind) return x.kind > y.kind;
  if (x.kind == 0) return x.text < y.text;
  if (x.major != y.major) return x.major > y.major;
  return x.minor > y.minor;
}

ResourcePtr Builtin(std::string group, std::string version, std::string plural, std::string kind, bool namespaced,
                    bool has_status, std::vector<std::string> short_names) {
  auto r = std::make_shared<ResourceInfo>();
  r->group = std::move(group);
  r->versions = {std::move(version)};
  r->plural = std::move(plural);
  r->kind = std::move(kind);
  // Reads r->kind because the parameter has been moved from by now.
  r->list_kind = r->kind + "List";
  r->singular = r->kind;
  std::transform(r->singular.begin(), r->singular.end(), r->singular.begin(), ::tolower);
  r->namespaced = namespaced;
  r->has_status = has_status;
  r->short_names = std::move(short_names);
  return r;
}

// Builds new objects on each call. Events appear twice, in the core group and in events.k8s.io;
// their keys "/events" and "events.k8s.io/events" differ, so they are separate resources.
std::vector<ResourcePtr> BuiltinResources() {
  std::vector<ResourcePtr> v = {
      Builtin("", "v1", "namespaces", "Namespace", false, true, {"ns"}),
      Builtin("", "v1", "configmaps", "ConfigMap", true, false, {"cm"}),
      Builtin("", "v1", "secrets", "Secret", true, false),
      Builtin("", "v1", "services", "Service", true, true, {"svc"}),
      Builtin("", "v1", "pods", "Pod", true, true, {"po"}),
      Builtin("", "v1", "serviceaccounts", "ServiceAccount", true, false, {"sa"}),
      Builtin("", "v1", "events", "Event", true, false, {"ev"}),
      Builtin("", "v1", "endpoints", "Endpoints", true, false, {"ep"}),
      Builtin("", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true, true, {"pvc"}),
      Builtin("apps", "v1", "deployments", "Deployment", true, true, {"deploy"}),
      Builtin("apps", "v1", "daemonsets", "DaemonSet", true, true, {"ds"}),
      Builtin("apps", "v1", "statefulsets", "StatefulSet", true, true, {"sts"}),
      Builtin("apps", "v1", "replicasets", "ReplicaSet", true, true, {"rs"}),
      Builtin("batch", "v1", "jobs", "Job", true, true),
      Builtin("batch", "v1", "cronjobs", "CronJob", true, true, {"cj"}),
      Builtin("coordination.k8s.io", "v1", "leases", "Lease", true, false),
      Builtin("events.k8s.io", "v1", "events", "Event", true, false, {"ev"}),
      Builtin("networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true, false, {"netpol"}),
      Builtin("policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", true, true, {"pdb"}),
      Builtin("rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", false, false),
      Builtin("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding", false, false),
      Builtin("rbac.authorization.k8s.io", "v1", "roles", "Role", true, false),
      Builtin("rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", true, false),
      // Stored only: admission policies are kept and served back, never evaluated.
      Builtin("admissionregistration.k8s.io", "v1", "validatingadmissionpolicies", "ValidatingAdmissionPolicy", false,
              true),
      Builtin("admissionregistration.k8s.io", "v1", "validatingadmissionpolicybindings",
              "ValidatingAdmissionPolicyBinding", false, false),
      Builtin("apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition", false, true,
              {"crd", "crds"}),
      Builtin("authentication.k8s.io", "v1", "tokenreviews", "TokenReview", false, false),
      Builtin("authorization.k8s.io", "v1", "subjectaccessreviews", "SubjectAccessReview", false, false),
      Builtin("authorization.k8s.io", "v1", "selfsubjectaccessreviews", "SelfSubjectAccessReview", false, false),
  };
  for (auto& r : v) {
    // The cast is legal because Builtin created the object as non-const. The flag follows from the
    // plural, so a new kind whose plural contains "reviews" would also be answered without being
    // stored.
    if (r->plural.find("reviews") != std::string::npos) const_cast<ResourceInfo&>(*r).review = true;
  }
  return v;
}

// The extern declaration in the header gives this const external linkage; a const at namespace
// scope is otherwise private to its source file.
const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"};

}  // namespace sim::apiserver
