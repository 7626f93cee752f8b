// Kubernetes RBAC as kube-apiserver evaluates it: request attributes derived from a request's
// method, path and query; Roles, ClusterRoles and their bindings (rbac.authorization.k8s.io/v1,
// as stored JSON) matched against them; and the texts of an allow and of a denial.
//
// Thread safety: pure functions over their arguments.
#ifndef SIM_RBAC_H_
#define SIM_RBAC_H_

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::rbac {

// What is asked, by whom. A resource request names a resource (and maybe a subresource, a
// namespace and an object name); any other request names a path.
struct Attributes {
  std::string user;
  std::vector<std::string> groups;
  std::string verb;  // get, list, watch, create, update, patch, delete, deletecollection; HTTP verbs for paths
  bool resource_request = true;
  std::string api_group;  // "" for the core group
  std::string resource;   // plural
  std::string subresource;
  std::string ns;
  std::string name;
  std::string path;  // non-resource requests
};

// The RBAC objects of one API server. The pointed-to objects must outlive every Authorize call.
struct Policy {
  std::vector<const nlohmann::json*> cluster_roles, cluster_role_bindings, roles, role_bindings;
  // Files the object by its kind; other kinds are ignored.
  void Add(const nlohmann::json& object);
};

struct Decision {
  bool allowed = false;
  // As RBAC explains itself: "RBAC: allowed by ClusterRoleBinding ..." when allowed; when denied,
  // the bindings that could not be resolved ("RBAC: clusterrole.rbac.authorization.k8s.io \"x\"
  // not found"), else empty.
  std::string reason;
};

// Members of system:masters are allowed everything; everyone else by the rules bound to them.
// Rules with unknown verbs and empty lists match nothing, as in Kubernetes. Aggregated
// ClusterRoles are evaluated by the rules they hold, not aggregated.
Decision Authorize(const Attributes& attributes, const Policy& policy);

// The user name and groups Kubernetes gives a service account's tokens.
std::string ServiceAccountUser(const std::string& ns, const std::string& name);
std::vector<std::string> ServiceAccountGroups(const std::string& ns);

// kube-apiserver's attributes of an API request. `path` is below the server root, without the
// query ("/apis/apps/v1/namespaces/ns/deployments/d"); `query` the decoded parameters (`watch`
// and a `fieldSelector` of `metadata.name=` matter). Discovery and other paths come out as
// non-resource requests with the lower-case HTTP method as verb (GET is "get").
Attributes RequestAttributes(const std::string& method, const std::string& path,
                             const std::map<std::string, std::string>& query);

// The message of a 403, word for word as kube-apiserver writes it:
//   clusters.cluster.x-k8s.io "c1" is forbidden: User "u" cannot get resource "clusters" in API
//   group "cluster.x-k8s.io" in the namespace "ns"
// with ": <reason>" appended when the decision gave one; "forbidden: User \"u\" cannot get path
// \"/x\"" for paths.
std::string ForbiddenMessage(const Attributes& attributes, const std::string& reason);

// The Status "details" of that 403 (group, kind = the resource, name; empty fields left out).
nlohmann::json ForbiddenDetails(const Attributes& attributes);

}  // namespace sim::rbac

#endif  // SIM_RBAC_H_
