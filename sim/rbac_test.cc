/*
 * Checks the RBAC evaluator through its public functions, mostly with tables of cases. The fixture
 * builds one set of roles and bindings, and each decision row asks Authorize about it, comparing
 * the verdict and, where it matters, the exact reason. Separate tests cover several unresolved
 * roles at once, the attributes derived from method, path and query, and the wording of a denial.
 * Many expected texts are compared whole, so a change of punctuation or order in the evaluator's
 * messages shows up here.
 */
#include "sim/rbac.h"

#include <gtest/gtest.h>

namespace sim::rbac {
namespace {

using json = nlohmann::json;

// With `names` left at null the rule has no resourceNames and so no limit on names. Passing a bare
// string instead of a list produces the wrongly typed field that one of the cases needs.
json Rule(json groups, json resources, json verbs, json names = nullptr) {
  json r = {{"apiGroups", groups}, {"resources", resources}, {"verbs", verbs}};
  if (!names.is_null()) r["resourceNames"] = names;
  return r;
}

json ClusterRole(const std::string& name, json rules) {
  return {{"kind", "ClusterRole"}, {"metadata", {{"name", name}}}, {"rules", rules}};
}
json Role(const std::string& ns, const std::string& name, json rules) {
  return {{"kind", "Role"}, {"metadata", {{"name", name}, {"namespace", ns}}}, {"rules", rules}};
}
// Without `ns` the field is left out altogether, which is how the cases reach the fallback to the
// binding's own namespace.
json Subject(const std::string& kind, const std::string& name, const std::string& ns = "") {
  json s = {{"kind", kind}, {"name", name}};
  if (!ns.empty()) s["namespace"] = ns;
  return s;
}
// An empty `ns` leaves the namespace out of the metadata, as a ClusterRoleBinding requires;
// Authorize compares that field with the request's namespace for RoleBindings.
json Binding(const std::string& kind, const std::string& ns, const std::string& name, const std::string& role_kind,
             const std::string& role, json subjects) {
  json md = {{"name", name}};
  if (!ns.empty()) md["namespace"] = ns;
  return {{"kind", kind},
          {"metadata", md},
          {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", role_kind}, {"name", role}}},
          {"subjects", subjects}};
}

// One policy for every case: what a controller's deployment binds, plus rules that are wrong in
// the ways editors get them wrong.
class RbacTest : public ::testing::Test {
 protected:
  RbacTest() {
    // Most grants go to service account "sa" of "ns1", either by name or through the group of its
    // namespace. The "odd" role collects rules that must match nothing: an unknown verb, empty
    // lists, and resourceNames given as a string; its /metrics rule is well formed. The "broken"
    // binding points at a Role that does not exist, so each refusal of that account in "ns1"
    // carries an error, while a refusal in "ns3" has no reason. "paths-in-ns" binds bob to a role
    // of paths through a RoleBinding, which must give him nothing.
    objects_ = {
        ClusterRole("reader", {Rule({"cluster.x-k8s.io"}, {"clusters"}, {"get", "list", "watch"}),
                               Rule({""}, {"secrets"}, {"get"}, {"s1"})}),
        ClusterRole("status-writer", {Rule({"cluster.x-k8s.io"}, {"clusters/status"}, {"patch", "update"})}),
        ClusterRole("scaler", {Rule({"*"}, {"*/scale"}, {"update"})}),
        ClusterRole("paths", {{{"nonResourceURLs", {"/healthz", "/apis/*"}}, {"verbs", {"get"}}}}),
        ClusterRole("odd", {Rule({""}, {"configmaps"}, {"fly"}), Rule(json::array(), {"pods"}, {"get"}),
                            Rule({""}, json::array(), {"get"}), Rule({""}, {"events"}, json::array()),
                            Rule({""}, {"endpoints"}, {"get"}, "e1"),
                            {{"nonResourceURLs", {"/metrics"}}, {"verbs", {"get"}}}}),
        Role("ns1", "leases", {Rule({"coordination.k8s.io"}, {"leases"}, {"*"}, {"lock"}),
                               Rule({"coordination.k8s.io"}, {"leases"}, {"create"})}),
        Binding("ClusterRoleBinding", "", "r", "ClusterRole", "reader", {Subject("ServiceAccount", "sa", "ns1")}),
        Binding("ClusterRoleBinding", "", "group", "ClusterRole", "paths", {Subject("Group", "system:serviceaccounts:ns1")}),
        Binding("ClusterRoleBinding", "", "scale", "ClusterRole", "scaler", {Subject("Group", "system:serviceaccounts:ns1")}),
        Binding("ClusterRoleBinding", "", "odd", "ClusterRole", "odd", {Subject("Group", "system:serviceaccounts:ns1")}),
        Binding("ClusterRoleBinding", "", "alice", "ClusterRole", "status-writer", {Subject("User", "alice")}),
        Binding("RoleBinding", "ns1", "rb", "Role", "leases", {Subject("ServiceAccount", "sa")}),
        Binding("RoleBinding", "ns2", "rb2", "ClusterRole", "status-writer", {Subject("ServiceAccount", "sa", "ns1")}),
        Binding("RoleBinding", "ns1", "broken", "Role", "missing", {Subject("ServiceAccount", "sa")}),
        Binding("RoleBinding", "ns1", "paths-in-ns", "ClusterRole", "paths", {Subject("User", "bob")}),
    };
    // The loop variable must be a reference: Add keeps the address it is given, and a copy would
    // be gone after each turn.
    for (const auto& o : objects_) policy_.Add(o);
  }

  // `policy_` points at these elements, so the vector must not grow or be reassigned once the
  // constructor has filled the policy.
  std::vector<json> objects_;
  Policy policy_;
};

// Builds a resource request made by service account "sa" of "ns1". The `ns` argument is the
// namespace asked about, not the account's, so a case can aim the same caller at "ns2", "ns3" or,
// with "", the cluster scope.
Attributes Sa(std::string verb, std::string group, std::string resource, std::string ns, std::string name = "",
              std::string sub = "") {
  // resource_request keeps its default of true, which sends the request down the resource branch
  // of the rules.
  Attributes a;
  a.user = ServiceAccountUser("ns1", "sa");
  a.groups = ServiceAccountGroups("ns1");
  a.verb = std::move(verb);
  a.api_group = std::move(group);
  a.resource = std::move(resource);
  a.ns = std::move(ns);
  a.name = std::move(name);
  a.subresource = std::move(sub);
  return a;
}

// Takes user and groups from the caller, unlike Sa, because bob has to be asked about as well as
// the service account.
Attributes Path(std::string user, std::vector<std::string> groups, std::string verb, std::string path) {
  Attributes a;
  a.user = std::move(user);
  a.groups = std::move(groups);
  a.verb = std::move(verb);
  // Without this the path would be ignored and the request judged by its empty group and resource.
  a.resource_request = false;
  a.path = std::move(path);
  return a;
}

TEST_F(RbacTest, Decisions) {
  // Expected wherever "sa" is refused in "ns1": the refusal comes after every binding there has
  // been tried, including the one whose Role cannot be found. An allowed request in "ns1" does not
  // show it, since a grant discards the errors.
  const std::string kMissing = "RBAC: role.rbac.authorization.k8s.io \"missing\" not found";
  // Several rows fill Attributes by position: user, groups, verb, resource_request, group,
  // resource, subresource, namespace, name, path. Neighbouring strings swapped by mistake would
  // still compile and test something else.
  struct Case {
    std::string name;
    Attributes attributes;
    bool allowed;
    // Empty means "no reason" on a refused row, but "not checked" on an allowed one.
    std::string reason;
  } cases[] = {
      {"cluster role by service account", Sa("list", "cluster.x-k8s.io", "clusters", "ns3"), true,
       "RBAC: allowed by ClusterRoleBinding \"r\" of ClusterRole \"reader\" to ServiceAccount \"sa/ns1\""},
      {"watch at the cluster scope", Sa("watch", "cluster.x-k8s.io", "clusters", ""), true, ""},
      {"verb not granted; the broken binding of the namespace is named", Sa("delete", "cluster.x-k8s.io", "clusters", "ns1", "c"),
       false, kMissing},
      {"verb not granted elsewhere: no reason", Sa("delete", "cluster.x-k8s.io", "clusters", "ns3", "c"), false, ""},
      {"wrong group", Sa("get", "", "clusters", "ns3", "c"), false, ""},
      {"resourceNames grants the named object", Sa("get", "", "secrets", "ns3", "s1"), true, ""},
      {"resourceNames refuses another name", Sa("get", "", "secrets", "ns3", "s2"), false, ""},
      {"resourceNames refuses a list (no name)", Sa("list", "", "secrets", "ns3"), false, ""},
      {"subresource through a RoleBinding of a ClusterRole", Sa("patch", "cluster.x-k8s.io", "clusters", "ns2", "c", "status"),
       true, "RBAC: allowed by RoleBinding \"rb2/ns2\" of ClusterRole \"status-writer\" to ServiceAccount \"sa/ns1\""},
      {"RoleBinding grants nothing in another namespace", Sa("patch", "cluster.x-k8s.io", "clusters", "ns3", "c", "status"),
       false, ""},
      {"RoleBinding grants nothing at the cluster scope", Sa("patch", "cluster.x-k8s.io", "clusters", "", "c", "status"), false, ""},
      {"subresource rule does not grant the resource", Sa("patch", "cluster.x-k8s.io", "clusters", "ns2", "c"), false, ""},
      {"resource rule does not grant a subresource", Sa("get", "cluster.x-k8s.io", "clusters", "ns3", "c", "status"), false, ""},
      {"*/scale grants scale of anything", Sa("update", "apps", "deployments", "ns3", "d", "scale"), true, ""},
      {"*/scale does not grant the resource", Sa("update", "apps", "deployments", "ns3", "d"), false, ""},
      {"Role with resourceNames in its namespace", Sa("update", "coordination.k8s.io", "leases", "ns1", "lock"), true,
       "RBAC: allowed by RoleBinding \"rb/ns1\" of Role \"leases\" to ServiceAccount \"sa/ns1\""},
      {"Role refuses another lease", Sa("update", "coordination.k8s.io", "leases", "ns1", "other"), false, kMissing},
      {"create carries no name", Sa("create", "coordination.k8s.io", "leases", "ns1"), true, ""},
      {"unknown verb matches nothing", Sa("get", "", "configmaps", "ns3", "x"), false, ""},
      {"empty apiGroups match nothing", Sa("get", "", "pods", "ns3", "p"), false, ""},
      {"empty resources match nothing", Sa("get", "", "services", "ns3", "s"), false, ""},
      {"empty verbs match nothing", Sa("get", "", "events", "ns3", "e"), false, ""},
      {"resourceNames of the wrong type grants nothing", Sa("get", "", "endpoints", "ns3", "e1"), false, ""},
      {"path granted", Path(ServiceAccountUser("ns1", "sa"), ServiceAccountGroups("ns1"), "get", "/healthz"), true, ""},
      {"path prefix wildcard", Path(ServiceAccountUser("ns1", "sa"), ServiceAccountGroups("ns1"), "get", "/apis/apps/v1"), true, ""},
      {"prefix wildcard needs the prefix", Path(ServiceAccountUser("ns1", "sa"), ServiceAccountGroups("ns1"), "get", "/apis"),
       false, ""},
      {"path verb not granted", Path(ServiceAccountUser("ns1", "sa"), ServiceAccountGroups("ns1"), "post", "/healthz"), false, ""},
      {"paths through a RoleBinding grant nothing", Path("bob", {"system:authenticated"}, "get", "/healthz"), false, ""},
      {"user subject", Attributes{"alice", {}, "update", true, "cluster.x-k8s.io", "clusters", "status", "", "c", ""}, true,
       "RBAC: allowed by ClusterRoleBinding \"alice\" of ClusterRole \"status-writer\" to User \"alice\""},
      {"user subject is not a service account of that name",
       Attributes{"sa", {"system:authenticated"}, "get", true, "", "secrets", "", "ns1", "s1", ""}, false, ""},
      {"service account of another namespace", Attributes{ServiceAccountUser("ns2", "sa"), ServiceAccountGroups("ns2"), "get",
                                                          true, "", "secrets", "", "ns1", "s1", ""}, false, ""},
      {"system:masters", Attributes{"admin", {"system:masters"}, "delete", true, "", "namespaces", "", "", "x", ""}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = Authorize(c.attributes, policy_);
    EXPECT_EQ(d.allowed, c.allowed);
    // A refusal always has its reason compared, so an unexpected error text fails the row. For a
    // grant the text is compared only where the row spells it out; the watch at the cluster scope,
    // for example, does get a reason that this table leaves open.
    if (!c.reason.empty() || !c.allowed) {
      EXPECT_EQ(d.reason, c.reason);
    }
  }
}

// User "u" is also in group "g", so all three bindings concern the request and each adds one
// error. The third has a roleRef of kind "Kind", which fails for its kind before any lookup by
// name.
TEST(RbacPolicy, MissingClusterRolesAreNamedTogether) {
  std::vector<json> objects = {
      Binding("ClusterRoleBinding", "", "a", "ClusterRole", "gone-a", {Subject("User", "u")}),
      Binding("ClusterRoleBinding", "", "b", "ClusterRole", "gone-b", {Subject("Group", "g")}),
      Binding("ClusterRoleBinding", "", "c", "Kind", "x", {Subject("User", "u")}),
  };
  Policy p;
  // The order of adding decides the order of the errors in the expected text: "gone-a", "gone-b",
  // then the unsupported kind. The reference again matters, since the policy keeps pointers into
  // `objects`.
  for (const auto& o : objects) p.Add(o);
  Decision d = Authorize(Attributes{"u", {"g"}, "get", true, "", "pods", "", "ns", "p", ""}, p);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason,
            "RBAC: [clusterrole.rbac.authorization.k8s.io \"gone-a\" not found, clusterrole.rbac.authorization.k8s.io "
            "\"gone-b\" not found, unsupported role reference kind: \"Kind\"]");
}

// Pairs of rows differ in one detail to show what changes the verb. A GET on the secrets
// collection is a list, becomes a watch with watch=true, stays a list with watch=false, and is a
// get once the path ends in a name. DELETE turns from deletecollection into delete in the same
// way.
TEST(RbacRequestAttributes, AsTheApiServerDerivesThem) {
  // The last six strings are the expected attributes. For a namespace itself, as in
  // "/api/v1/namespaces/foo", both `ns` and `name` are "foo", whereas the listing of all
  // namespaces leaves both empty.
  struct Case {
    std::string method, path;
    // The field selector rows expect the name "lock" although the path has none, with the verb
    // still list or watch. One uses "a=b,metadata.name==lock", so it covers both a second term and
    // the double equals sign.
    std::map<std::string, std::string> query;
    bool resource_request;
    std::string verb, group, resource, sub, ns, name;
  } cases[] = {
      {"GET", "/api/v1/namespaces/ns/secrets", {}, true, "list", "", "secrets", "", "ns", ""},
      {"GET", "/api/v1/namespaces/ns/secrets", {{"watch", "true"}}, true, "watch", "", "secrets", "", "ns", ""},
      {"GET", "/api/v1/namespaces/ns/secrets", {{"watch", "false"}}, true, "list", "", "secrets", "", "ns", ""},
      {"GET", "/api/v1/namespaces/ns/secrets/s", {}, true, "get", "", "secrets", "", "ns", "s"},
      {"GET", "/apis/cluster.x-k8s.io/v1beta2/clusters", {}, true, "list", "cluster.x-k8s.io", "clusters", "", "", ""},
      {"PATCH", "/apis/cluster.x-k8s.io/v1beta2/namespaces/ns/clusters/c1/status", {}, true, "patch", "cluster.x-k8s.io",
       "clusters", "status", "ns", "c1"},
      {"PUT", "/apis/apps/v1/namespaces/ns/deployments/d/scale", {}, true, "update", "apps", "deployments", "scale", "ns", "d"},
      {"POST", "/api/v1/namespaces/ns/configmaps", {}, true, "create", "", "configmaps", "", "ns", ""},
      {"DELETE", "/api/v1/namespaces/ns/configmaps", {}, true, "deletecollection", "", "configmaps", "", "ns", ""},
      {"DELETE", "/api/v1/namespaces/ns/configmaps/c", {}, true, "delete", "", "configmaps", "", "ns", "c"},
      {"GET", "/api/v1/namespaces", {}, true, "list", "", "namespaces", "", "", ""},
      {"GET", "/api/v1/namespaces/foo", {}, true, "get", "", "namespaces", "", "foo", "foo"},
      {"PUT", "/api/v1/namespaces/foo/finalize", {}, true, "update", "", "namespaces", "finalize", "foo", "foo"},
      {"GET", "/apis/coordination.k8s.io/v1/namespaces/ns/leases", {{"fieldSelector", "metadata.name=lock"}}, true, "list",
       "coordination.k8s.io", "leases", "", "ns", "lock"},
      {"GET", "/apis/coordination.k8s.io/v1/namespaces/ns/leases", {{"watch", "1"}, {"fieldSelector", "a=b,metadata.name==lock"}},
       true, "watch", "coordination.k8s.io", "leases", "", "ns", "lock"},
      {"GET", "/api/v1/watch/namespaces/ns/pods", {}, true, "watch", "", "pods", "", "ns", ""},
      {"POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", {}, true, "create", "authorization.k8s.io",
       "selfsubjectaccessreviews", "", "", ""},
      {"GET", "/apis/apps/v1", {}, false, "get", "", "", "", "", ""},
      {"GET", "/apis/apps", {}, false, "get", "", "", "", "", ""},
      {"GET", "/api", {}, false, "get", "", "", "", "", ""},
      {"GET", "/version", {}, false, "get", "", "", "", "", ""},
      {"POST", "/healthz", {}, false, "post", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // The query is not part of the trace, so rows that differ only in it print the same text on
    // failure; the mismatched verb or name tells them apart.
    SCOPED_TRACE(c.method + " " + c.path);
    Attributes a = RequestAttributes(c.method, c.path, c.query);
    EXPECT_EQ(a.resource_request, c.resource_request);
    EXPECT_EQ(a.verb, c.verb);
    EXPECT_EQ(a.api_group, c.group);
    EXPECT_EQ(a.resource, c.resource);
    EXPECT_EQ(a.subresource, c.sub);
    EXPECT_EQ(a.ns, c.ns);
    EXPECT_EQ(a.name, c.name);
    // RequestAttributes fills the path for resource requests too, but rules and messages read it
    // only for the others, so only those are compared.
    if (!c.resource_request) {
      EXPECT_EQ(a.path, c.path);
    }
  }
}

// The rows vary one part of the sentence at a time: with and without an object name, a
// subresource, the cluster scope, an appended reason, and a plain path. The core group must appear
// as an empty pair of quotes in the middle of the text and add no suffix to the resource at its
// start.
TEST(RbacForbidden, KubernetesWording) {
  const std::string sa = "system:serviceaccount:ns:sa";
  struct Case {
    Attributes a;
    // `reason` is what a decision would have supplied; when it is empty the message must end
    // without a trailing colon.
    std::string reason, message;
  } cases[] = {
      {Attributes{sa, {}, "list", true, "cluster.x-k8s.io", "clusters", "", "ns", "", ""}, "",
       "clusters.cluster.x-k8s.io is forbidden: User \"system:serviceaccount:ns:sa\" cannot list resource \"clusters\" in "
       "API group \"cluster.x-k8s.io\" in the namespace \"ns\""},
      {Attributes{sa, {}, "get", true, "cluster.x-k8s.io", "clusters", "", "ns", "c1", ""}, "",
       "clusters.cluster.x-k8s.io \"c1\" is forbidden: User \"system:serviceaccount:ns:sa\" cannot get resource \"clusters\" "
       "in API group \"cluster.x-k8s.io\" in the namespace \"ns\""},
      {Attributes{sa, {}, "patch", true, "cluster.x-k8s.io", "clusters", "status", "ns", "c1", ""}, "",
       "clusters.cluster.x-k8s.io \"c1\" is forbidden: User \"system:serviceaccount:ns:sa\" cannot patch resource "
       "\"clusters/status\" in API group \"cluster.x-k8s.io\" in the namespace \"ns\""},
      {Attributes{sa, {}, "list", true, "", "namespaces", "", "", "", ""}, "",
       "namespaces is forbidden: User \"system:serviceaccount:ns:sa\" cannot list resource \"namespaces\" in API group \"\" "
       "at the cluster scope"},
      {Attributes{sa, {}, "get", true, "", "secrets", "", "ns", "s", ""}, "RBAC: role.rbac.authorization.k8s.io \"r\" not found",
       "secrets \"s\" is forbidden: User \"system:serviceaccount:ns:sa\" cannot get resource \"secrets\" in API group \"\" in "
       "the namespace \"ns\": RBAC: role.rbac.authorization.k8s.io \"r\" not found"},
      {Attributes{sa, {}, "get", false, "", "", "", "", "", "/metrics"}, "",
       "forbidden: User \"system:serviceaccount:ns:sa\" cannot get path \"/metrics\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ForbiddenMessage(c.a, c.reason), c.message);
  }
  // The rows are picked by index, so a row inserted ahead of them shifts what is checked here:
  // index 1 is the get of "c1" and index 3 the list of namespaces.
  EXPECT_EQ(ForbiddenDetails(cases[1].a), json({{"name", "c1"}, {"group", "cluster.x-k8s.io"}, {"kind", "clusters"}}));
  // A list in the core group has neither a name nor a group, so "kind" is all that remains, and it
  // holds the plural resource name.
  EXPECT_EQ(ForbiddenDetails(cases[3].a), json({{"kind", "namespaces"}}));
}

}  // namespace
}  // namespace sim::rbac
