/*
 * Decides who a request comes from and what that caller may do. Authenticate turns a bearer token
 * or a client certificate into an Identity, and Authorize checks that Identity against the RBAC
 * objects in the store, with the emulator's own rule list as a second way to be allowed. Review
 * answers the token and access review kinds from the same tables and the same decision, so its
 * answers follow what real requests get. CreateBootstrapPolicy fills the store with the default
 * roles and bindings those decisions build on.
 */
#include "sim/apiserver/impl.h"

namespace sim {

std::optional<Identity> ApiServerCluster::Impl::Authenticate(const net::ServerRequest& r) {
  std::string auth = r.Header("Authorization");
  // The scheme is matched without regard to case. A header with nothing after "Bearer " is not
  // longer than 7 characters, so it counts as no token and the certificate is tried.
  if (auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0) {
    std::string token = auth.substr(7);
    auto it = users_by_token.find(token);
    if (it == users_by_token.end()) return ServiceAccountIdentity(token);  // a bad token is not replaced by the certificate
    // at() relies on the two tables being kept in step: each name that a token maps to must be in
    // users_by_name.
    const User& u = users_by_name.at(it->second);
    return Identity{u.name, u.groups};
  }
  if (r.peer) {
    // A certificate counts only when its common name is a known user, but the groups come from the
    // certificate's organizations and not from the user's entry.
    auto it = users_by_name.find(r.peer->common_name);
    if (it != users_by_name.end()) return Identity{r.peer->common_name, r.peer->organizations};
  }
  return std::nullopt;
}

// Verification results are cached by token, while the account itself is looked up on every call,
// so deleting the ServiceAccount ends the use of its tokens at once.
std::optional<Identity> ApiServerCluster::Impl::ServiceAccountIdentity(const std::string& token) {
  if (opts.service_account_key.empty()) return std::nullopt;
  std::optional<ServiceAccountRef> ref;
  if (auto known = verified_tokens.find(token); known != verified_tokens.end()) {
    ref = known->second;
  } else {
    ref = VerifyServiceAccountToken(opts.service_account_key, token);
    if (!ref) return std::nullopt;
    // A full cache is emptied as a whole; tokens still in use are simply verified again. Only
    // successful checks are stored, so bad tokens take no room.
    if (verified_tokens.size() >= kVerifiedTokensMax) verified_tokens.clear();
    verified_tokens.emplace(token, *ref);
  }
  // Resource keys are the API group, a slash and the plural. The core group has an empty name,
  // hence the leading slash.
  if (!Lookup(*resources.at("/serviceaccounts"), ref->ns, ref->name)) return std::nullopt;
  return Identity{rbac::ServiceAccountUser(ref->ns, ref->name), rbac::ServiceAccountGroups(ref->ns)};
}

// Gathers the policy from the store on each call, so a changed role or binding counts from the
// next decision on, at the cost of a walk over all four kinds.
rbac::Decision ApiServerCluster::Impl::Decide(rbac::Attributes a) {
  rbac::Policy policy;
  for (const char* plural : {"clusterroles", "clusterrolebindings", "roles", "rolebindings"}) {
    auto b = store.find(std::string("rbac.authorization.k8s.io/") + plural);
    if (b == store.end()) continue;
    for (const auto& [k, stored] : b->second) policy.Add(stored->obj);
  }
  rbac::Decision d = rbac::Authorize(a, policy);
  // The emulator's rules can only add permissions: they are asked after RBAC has refused, and a
  // match replaces the refusal together with its reason.
  if (!d.allowed && Allowed(a.user, a.groups, a.verb, a.resource_request ? a.resource : a.path)) d = rbac::Decision{true, ""};
  return d;
}

rbac::Attributes ApiServerCluster::Impl::WithCaller(rbac::Attributes a, const Identity& who) {
  a.user = who.user;
  a.groups = who.groups;
  // Every authenticated caller belongs to this group, which is how the bootstrap bindings reach
  // callers whose own groups do not list it. The search avoids adding it twice.
  if (std::find(a.groups.begin(), a.groups.end(), "system:authenticated") == a.groups.end()) {
    a.groups.push_back("system:authenticated");
  }
  return a;
}

// On false the 403 reply has already been sent through `w`, so the caller must not answer again;
// on true nothing has been written.
bool ApiServerCluster::Impl::Authorize(const net::ServerRequest& r, const std::string& path, const Identity& who, const net::Responder& w) {
  if (!Rbac() || who.Master()) return true;
  rbac::Attributes a = WithCaller(rbac::RequestAttributes(r.method, path, r.QueryParams()), who);
  rbac::Decision d = Decide(a);
  if (d.allowed) return true;
  json st = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
             {"message", rbac::ForbiddenMessage(a, d.reason)}, {"reason", "Forbidden"},
             {"details", rbac::ForbiddenDetails(a)}, {"code", 403}};
  Reply(w, 403, st);
  return false;
}

// The first matching rule allows, and no rule can deny. "*" stands for any subject, verb or
// resource, and a rule's subject may name either a user or a group.
bool ApiServerCluster::Impl::Allowed(const std::string& user, const std::vector<std::string>& groups, const std::string& verb,
             const std::string& resource) {
  if (std::find(groups.begin(), groups.end(), "system:masters") != groups.end()) return true;
  for (const auto& rule : rules) {
    bool subject = rule.subject == "*" || rule.subject == user ||
                   std::find(groups.begin(), groups.end(), rule.subject) != groups.end();
    if (subject && (rule.verb == "*" || rule.verb == verb) && (rule.resource == "*" || rule.resource == resource)) {
      return true;
    }
  }
  return false;
}

// Returns the posted object with its status filled in and stores nothing. A refused token or
// permission is a normal answer in the status; errors are kept for malformed requests.
absl::StatusOr<json> ApiServerCluster::Impl::Review(const ResourceInfo& ri, const Identity& caller, json obj) {
  if (!obj.is_object()) return BadRequest("the body of the request was in an unknown format");
  json spec = obj.value("spec", json::object());
  obj["apiVersion"] = ri.ApiVersion(ri.versions[0]);
  obj["kind"] = ri.kind;
  if (!obj.contains("metadata")) obj["metadata"] = json::object();
  obj["metadata"]["creationTimestamp"] = nullptr;
  if (ri.kind == "TokenReview") {
    std::string token = spec.contains("token") && spec["token"].is_string() ? spec["token"].get<std::string>() : "";
    auto it = users_by_token.find(token);
    std::optional<Identity> sa;
    // Configured users come before service accounts, in the same order as in Authenticate, so a
    // token gets the same identity in a review as in a request.
    if (!token.empty() && it == users_by_token.end()) sa = ServiceAccountIdentity(token);
    if (sa) {
      auto ref = VerifyServiceAccountToken(opts.service_account_key, token);
      StoredPtr account = Lookup(*resources.at("/serviceaccounts"), ref->ns, ref->name);
      obj["status"] = {{"authenticated", true},
                       {"user", {{"username", sa->user}, {"uid", account->obj["metadata"].value("uid", "")}, {"groups", sa->groups}}},
                       {"audiences", spec.value("audiences", json::array())}};
    } else if (token.empty() || it == users_by_token.end()) {
      obj["status"] = {{"authenticated", false}, {"user", json::object()}};
    } else {
      const User& u = users_by_name.at(it->second);
      // Configured users have no uid of their own, so the name is given as the uid too.
      obj["status"] = {{"authenticated", true},
                       {"user", {{"username", u.name}, {"uid", u.name}, {"groups", u.groups}}},
                       {"audiences", spec.value("audiences", json::array())}};
    }
    return obj;
  }
  if (ri.kind == "SelfSubjectAccessReview") {
    // Without RBAC, Authorize lets every request through, and the answer here agrees with that.
    if (!Rbac()) {
      obj["status"] = {{"allowed", true}};
      return obj;
    }
    auto a = ReviewAttributes(ri, spec);
    if (!a.ok()) return a.status();
    // The identity is that of the request's caller; a user or groups written into the spec have no
    // effect on this kind.
    rbac::Decision d = Decide(WithCaller(*a, caller));
    obj["status"] = {{"allowed", d.allowed}};
    if (!d.reason.empty()) obj["status"]["reason"] = d.reason;
    return obj;
  }
  // From here on the review is about the user and groups named in the spec. They are taken as
  // written: "system:authenticated" is not added, so a review that leaves it out does not see what
  // is granted through that group.
  if (Rbac()) {
    auto a = ReviewAttributes(ri, spec);
    if (!a.ok()) return a.status();
    a->user = spec.contains("user") && spec["user"].is_string() ? spec["user"].get<std::string>() : "";
    if (spec.contains("groups") && spec["groups"].is_array()) {
      for (const auto& g : spec["groups"]) {
        if (g.is_string()) a->groups.push_back(g.get<std::string>());
      }
    }
    rbac::Decision d = Decide(*a);
    obj["status"] = {{"allowed", d.allowed}};
    if (!d.reason.empty()) obj["status"]["reason"] = d.reason;
    return obj;
  }
  // Without RBAC only the emulator's rules are asked, with the path standing in for the resource
  // when the review is about a non-resource URL.
  std::string user = spec.value("user", "");
  std::vector<std::string> groups;
  if (spec.contains("groups") && spec["groups"].is_array()) {
    for (const auto& g : spec["groups"]) {
      if (g.is_string()) groups.push_back(g.get<std::string>());
    }
  }
  std::string verb, resource;
  if (spec.contains("resourceAttributes")) {
    verb = spec["resourceAttributes"].value("verb", "");
    resource = spec["resourceAttributes"].value("resource", "");
  } else if (spec.contains("nonResourceAttributes")) {
    verb = spec["nonResourceAttributes"].value("verb", "");
    resource = spec["nonResourceAttributes"].value("path", "");
  } else {
    return Invalid(ri, "", "spec.resourceAttributes: Invalid value: exactly one of nonResourceAttributes or resourceAttributes must be specified");
  }
  bool allowed = Allowed(user, groups, verb, resource);
  obj["status"] = {{"allowed", allowed}};
  if (!allowed) obj["status"]["reason"] = "no rule of the emulator allows it";
  return obj;
}

absl::StatusOr<rbac::Attributes> ApiServerCluster::Impl::ReviewAttributes(const ResourceInfo& ri, const json& spec) {
  auto field = [](const json& o, const char* k) {
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  rbac::Attributes a;
  bool has_res = spec.contains("resourceAttributes") && spec["resourceAttributes"].is_object();
  bool has_path = spec.contains("nonResourceAttributes") && spec["nonResourceAttributes"].is_object();
  // Equal flags mean that both blocks are present or neither is, and both cases are refused. A
  // block that is not an object counts as absent.
  if (has_res == has_path) {
    return Invalid(ri, "", "spec.resourceAttributes: Invalid value: exactly one of nonResourceAttributes or resourceAttributes must be specified");
  }
  if (has_res) {
    const json& ra = spec["resourceAttributes"];
    a.verb = field(ra, "verb");
    a.api_group = field(ra, "group");
    a.resource = field(ra, "resource");
    a.subresource = field(ra, "subresource");
    a.ns = field(ra, "namespace");
    a.name = field(ra, "name");
  } else {
    const json& na = spec["nonResourceAttributes"];
    // Decide and its fallback read the path instead of the resource because of this flag; the
    // branch above leaves it at its default.
    a.resource_request = false;
    a.verb = field(na, "verb");
    a.path = field(na, "path");
  }
  return a;
}

void ApiServerCluster::Impl::CreateBootstrapPolicy() {
  const json meta_extra = {{"labels", {{"kubernetes.io/bootstrapping", "rbac-defaults"}}},
                           {"annotations", {{"rbac.authorization.kubernetes.io/autoupdate", "true"}}}};
  // Built first, created after: the store is written in this function's own body, where the
  // lock it holds is visible to the thread-safety analysis.
  std::vector<json> roles, bindings;
  // The lambdas fill in metadata and content only; the kind and version are supplied when the
  // objects are created at the end.
  auto role = [&](const std::string& name, json rules) {
    json md = meta_extra;
    md["name"] = name;
    roles.push_back(json{{"metadata", md}, {"rules", std::move(rules)}});
  };
  auto bind = [&](const std::string& name, const std::string& role_name, std::vector<std::string> groups) {
    json md = meta_extra;
    md["name"] = name;
    json subjects = json::array();
    for (const auto& g : groups) subjects.push_back({{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Group"}, {"name", g}});
    bindings.push_back(json{{"metadata", md},
                            {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", role_name}}},
                            {"subjects", subjects}});
  };
  // Two rules are needed because resources and plain URL paths are matched separately: a wildcard
  // on resources grants nothing on paths such as "/healthz".
  role("cluster-admin", json::array({{{"apiGroups", {"*"}}, {"resources", {"*"}}, {"verbs", {"*"}}},
                                     {{"nonResourceURLs", {"*"}}, {"verbs", {"*"}}}}));
  role("system:discovery", json::array({{{"nonResourceURLs", {"/api", "/api/*", "/apis", "/apis/*", "/healthz", "/livez",
                                                              "/openapi", "/openapi/*", "/readyz", "/version", "/version/"}},
                                         {"verbs", {"get"}}}}));
  role("system:public-info-viewer",
       json::array({{{"nonResourceURLs", {"/healthz", "/livez", "/readyz", "/version", "/version/"}}, {"verbs", {"get"}}}}));
  role("system:basic-user", json::array({{{"apiGroups", {"authorization.k8s.io"}},
                                          {"resources", {"selfsubjectaccessreviews", "selfsubjectrulesreviews"}},
                                          {"verbs", {"create"}}}}));
  // This role gets no binding here, so it grants nothing until a binding to it is created.
  role("system:auth-delegator",
       json::array({{{"apiGroups", {"authentication.k8s.io"}}, {"resources", {"tokenreviews"}}, {"verbs", {"create"}}},
                    {{"apiGroups", {"authorization.k8s.io"}}, {"resources", {"subjectaccessreviews"}}, {"verbs", {"create"}}}}));
  bind("cluster-admin", "cluster-admin", {"system:masters"});
  // Together with the group that WithCaller adds, this binding and the one for system:basic-user
  // let each authenticated caller discover the API and ask about its own permissions.
  bind("system:discovery", "system:discovery", {"system:authenticated"});
  bind("system:public-info-viewer", "system:public-info-viewer", {"system:authenticated", "system:unauthenticated"});
  bind("system:basic-user", "system:basic-user", {"system:authenticated"});
  for (auto& r : roles) (void)CreateLocked(resources.at("rbac.authorization.k8s.io/clusterroles"), "v1", "", std::move(r));
  for (auto& b : bindings) {
    (void)CreateLocked(resources.at("rbac.authorization.k8s.io/clusterrolebindings"), "v1", "", std::move(b));
  }
}

}  // namespace sim
