/*
 * Decides whether a request may proceed by walking stored role and binding JSON, and words the
 * outcome. RequestAttributes turns method, path and query into Attributes, and the caller adds the
 * user and groups. Authorize hands the cluster-wide bindings, then those of the request's
 * namespace, to Visit, which finds the matching subject, resolves the role and tests its rules
 * until one allows. Rules can only grant, so a refusal means that none matched; role references
 * that failed to resolve are collected on the way and become its reason.
 */
#include "sim/rbac.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace sim::rbac {
namespace {

using json = nlohmann::json;

constexpr const char* kRbacGroup = "rbac.authorization.k8s.io";

// Go's %q for the texts that appear here (names, paths): quotes and backslashes escaped.
std::string Quote(const std::string& s) { return fmt::format("{:?}", s); }

bool Has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A string list field; anything of another type reads as empty (and so matches nothing).
std::vector<std::string> Strings(const json& obj, const char* field) {
  std::vector<std::string> out;
  auto it = obj.find(field);
  if (it == obj.end() || !it->is_array()) return out;
  // Elements that are not strings are dropped singly, so ["get", 7] reads as ["get"].
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A missing field, a field of another type and an empty string all come back as "", so callers
// cannot tell them apart.
std::string Str(const json& obj, const char* field) {
  auto it = obj.find(field);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The contains test has to come first: operator[] on a const json does not insert a missing key,
// and reading one is undefined behaviour.
std::string Name(const json& obj) { return obj.contains("metadata") && obj["metadata"].is_object() ? Str(obj["metadata"], "name") : ""; }
std::string Namespace(const json& obj) {
  return obj.contains("metadata") && obj["metadata"].is_object() ? Str(obj["metadata"], "namespace") : "";
}

bool VerbMatches(const json& rule, const std::string& verb) {
  auto verbs = Strings(rule, "verbs");
  return Has(verbs, "*") || Has(verbs, verb);
}

// The core group is the empty string, so a rule covers it by listing "" or "*"; an empty apiGroups
// list covers no group at all.
bool GroupMatches(const json& rule, const std::string& group) {
  auto groups = Strings(rule, "apiGroups");
  return Has(groups, "*") || Has(groups, group);
}

// `combined` is "clusters/status" for a subresource request, so a rule for "clusters" does not
// cover it, nor does one for "clusters/status" cover the plain resource. A bare "*" covers both.
bool ResourceMatches(const json& rule, const std::string& combined, const std::string& subresource) {
  for (const auto& r : Strings(rule, "resources")) {
    if (r == "*" || r == combined) return true;
    // "*/scale" grants one subresource of every resource.
    if (!subresource.empty() && r == "*/" + subresource) return true;
  }
  return false;
}

bool NameMatches(const json& rule, const std::string& name) {
  // No list, or an empty one, puts no limit on names (as in Kubernetes); a list of another type
  // grants nothing rather than everything.
  auto it = rule.find("resourceNames");
  if (it == rule.end() || it->is_null() || (it->is_array() && it->empty())) return true;
  // A request without a name is looked up as "", so a rule limited to ["lock"] refuses a create or
  // an unfiltered list.
  return it->is_array() && Has(Strings(rule, "resourceNames"), name);
}

bool UrlMatches(const json& rule, const std::string& path) {
  for (const auto& u : Strings(rule, "nonResourceURLs")) {
    if (u == "*" || u == path) return true;
    if (!u.empty() && u.back() == '*' && path.compare(0, u.size() - 1, u, 0, u.size() - 1) == 0) return true;
  }
  return false;
}

bool RuleAllows(const Attributes& a, const json& rule) {
  // The verb is tested for both sorts of request; after that a path request looks only at
  // nonResourceURLs, and a resource request needs group, resource and name to match within this
  // same rule.
  if (!rule.is_object() || !VerbMatches(rule, a.verb)) return false;
  if (!a.resource_request) return UrlMatches(rule, a.path);
  std::string combined = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  return GroupMatches(rule, a.api_group) && ResourceMatches(rule, combined, a.subresource) && NameMatches(rule, a.name);
}

// The subject of `binding` (in `binding_ns`, "" for a ClusterRoleBinding) that names the user.
const json* AppliesTo(const Attributes& a, const json& binding, const std::string& binding_ns) {
  // The first matching subject wins. The returned pointer refers into `binding`, so it is valid
  // only as long as that JSON is.
  auto it = binding.find("subjects");
  if (it == binding.end() || !it->is_array()) return nullptr;
  for (const auto& s : *it) {
    if (!s.is_object()) continue;
    std::string kind = Str(s, "kind"), name = Str(s, "name");
    if (kind == "User") {
      if (a.user == name) return &s;
    } else if (kind == "Group") {
      if (Has(a.groups, name)) return &s;
    } else if (kind == "ServiceAccount") {
      std::string ns = Str(s, "namespace");
      // A service account subject may leave out its namespace inside a RoleBinding and then means
      // the binding's own. A ClusterRoleBinding has none to lend, so such a subject matches nobody
      // there.
      if (ns.empty()) ns = binding_ns;
      if (!ns.empty() && a.user == ServiceAccountUser(ns, name)) return &s;
    }
  }
  return nullptr;
}

std::string DescribeSubject(const json& s, const std::string& binding_ns) {
  std::string kind = Str(s, "kind"), name = Str(s, "name");
  if (kind == "ServiceAccount") {
    std::string ns = Str(s, "namespace");
    // The name comes before the namespace here, as in "sa/ns1", and the same fallback namespace is
    // used as when the subject was matched.
    return kind + " " + Quote(name + "/" + (ns.empty() ? binding_ns : ns));
  }
  return kind + " " + Quote(name);
}

// Cluster-scoped objects are found with an empty `ns`, because Namespace gives "" for an object
// that has none.
const json* Find(const std::vector<const json*>& objects, const std::string& ns, const std::string& name) {
  for (const json* o : objects) {
    if (Name(*o) == name && Namespace(*o) == ns) return o;
  }
  return nullptr;
}

// Walks the rules of the role a binding refers to; true once one allows the request.
bool Visit(const Attributes& a, const Policy& p, const json& binding, const std::string& binding_ns,
           std::vector<std::string>& errors, std::string& reason) {
  // Subjects are checked before the role is resolved, so a broken binding adds an error only for
  // requests whose user it names.
  const json* subject = AppliesTo(a, binding, binding_ns);
  if (subject == nullptr) return false;
  // A missing or malformed roleRef becomes an empty object, which gives an empty kind and ends in
  // the "unsupported role reference kind" error below.
  const json ref = binding.contains("roleRef") && binding["roleRef"].is_object() ? binding["roleRef"] : json::object();
  std::string kind = Str(ref, "kind"), role_name = Str(ref, "name");
  const json* role = nullptr;
  if (kind == "ClusterRole") {
    role = Find(p.cluster_roles, "", role_name);
    if (role == nullptr) errors.push_back(fmt::format("clusterrole.{} {} not found", kRbacGroup, Quote(role_name)));
  } else if (kind == "Role" && !binding_ns.empty()) {
    // A Role is looked up only in the namespace of its binding. A ClusterRoleBinding that refers
    // to a Role falls through to the error branch.
    role = Find(p.roles, binding_ns, role_name);
    if (role == nullptr) errors.push_back(fmt::format("role.{} {} not found", kRbacGroup, Quote(role_name)));
  } else {
    errors.push_back(fmt::format("unsupported role reference kind: {}", Quote(kind)));
  }
  if (role == nullptr) return false;
  auto rules = role->find("rules");
  if (rules == role->end() || !rules->is_array()) return false;
  for (const auto& rule : *rules) {
    // Paths are granted cluster-wide only: a RoleBinding's role lends no nonResourceURLs.
    if (!a.resource_request && !binding_ns.empty()) continue;
    if (RuleAllows(a, rule)) {
      std::string binding_name = Name(binding);
      // `reason` is written only on success, so a caller may pass the same string for every
      // binding it tries.
      reason = binding_ns.empty()
                   ? fmt::format("RBAC: allowed by ClusterRoleBinding {} of {} {} to {}", Quote(binding_name), kind,
                                 Quote(role_name), DescribeSubject(*subject, ""))
                   : fmt::format("RBAC: allowed by RoleBinding {} of {} {} to {}", Quote(binding_name + "/" + binding_ns),
                                 kind, Quote(role_name), DescribeSubject(*subject, binding_ns));
      return true;
    }
  }
  return false;
}

}  // namespace

// Stores the address of `object`, not a copy; moving or destroying the object afterwards leaves
// the policy with a dangling pointer.
void Policy::Add(const json& object) {
  if (!object.is_object()) return;
  std::string kind = Str(object, "kind");
  if (kind == "ClusterRole") cluster_roles.push_back(&object);
  if (kind == "ClusterRoleBinding") cluster_role_bindings.push_back(&object);
  if (kind == "Role") roles.push_back(&object);
  if (kind == "RoleBinding") role_bindings.push_back(&object);
}

// Subject matching compares against this exact string, so the user of a service account's request
// has to be built the same way.
std::string ServiceAccountUser(const std::string& ns, const std::string& name) {
  return "system:serviceaccount:" + ns + ":" + name;
}

std::vector<std::string> ServiceAccountGroups(const std::string& ns) {
  return {"system:serviceaccounts", "system:serviceaccounts:" + ns, "system:authenticated"};
}

Decision Authorize(const Attributes& a, const Policy& p) {
  // This returns before the policy is read, so members get in even when it is empty, and no reason
  // is given.
  if (Has(a.groups, "system:masters")) return Decision{true, ""};
  std::vector<std::string> errors;
  std::string reason;
  // Cluster-wide bindings go first, so when both kinds would grant, the reason names the
  // ClusterRoleBinding. Errors gathered before a grant are dropped.
  for (const json* b : p.cluster_role_bindings) {
    if (Visit(a, p, *b, "", errors, reason)) return Decision{true, reason};
  }
  // A request at the cluster scope has no namespace and so can never gain anything from a
  // RoleBinding.
  if (!a.ns.empty()) {
    for (const json* b : p.role_bindings) {
      std::string ns = Namespace(*b);
      if (ns == a.ns && Visit(a, p, *b, ns, errors, reason)) return Decision{true, reason};
    }
  }
  if (errors.empty()) return Decision{false, ""};
  if (errors.size() == 1) return Decision{false, "RBAC: " + errors[0]};
  std::string joined;
  // Two or more errors share one pair of brackets, "RBAC: [e1, e2]", in the order the bindings
  // were visited; a single error stands without them.
  for (const auto& e : errors) joined += (joined.empty() ? "" : ", ") + e;
  return Decision{false, "RBAC: [" + joined + "]"};
}

Attributes RequestAttributes(const std::string& method, const std::string& path,
                             const std::map<std::string, std::string>& query) {
  Attributes a;
  a.path = path;
  std::string lower = method;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The lower-case method stays the verb for each early return below, which is how path requests
  // get "get" or "post".
  a.verb = lower;
  a.resource_request = false;
  std::vector<std::string> parts;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // Empty segments are skipped, so doubled and trailing slashes make no difference: "/api//v1/"
    // splits into "api" and "v1".
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  // "/api/v1" has two segments and is discovery; a resource needs a third. Under "/apis" the group
  // takes one more, so "/apis/apps/v1" is still discovery.
  if (parts.size() < 3 || (parts[0] != "api" && parts[0] != "apis")) return a;
  size_t at = 1;
  if (parts[0] == "apis") {
    if (parts.size() < 4) return a;
    a.api_group = parts[at++];
  }
  ++at;  // the version
  a.resource_request = true;
  bool via_method = true;
  // Here the verb is part of the path, as in "/api/v1/watch/namespaces/ns/pods". With nothing
  // after it the path names no resource, so the group set above is cleared again.
  if (parts[at] == "watch" || parts[at] == "proxy") {
    if (parts.size() < at + 2) {
      a.resource_request = false;
      a.api_group.clear();
      return a;
    }
    a.verb = parts[at++];
    via_method = false;
  } else if (method == "POST") {
    a.verb = "create";
  } else if (method == "GET" || method == "HEAD") {
    a.verb = "get";
  } else if (method == "PUT") {
    a.verb = "update";
  } else if (method == "PATCH") {
    a.verb = "patch";
  } else if (method == "DELETE") {
    a.verb = "delete";
  } else {
    // Other methods get an empty verb on a resource, which a rule's "*" still matches.
    a.verb = "";
  }
  std::vector<std::string> rest(parts.begin() + static_cast<long>(at), parts.end());
  if (!rest.empty() && rest[0] == "namespaces" && rest.size() > 1) {
    // For ".../namespaces/ns/secrets/s" the first two segments are erased, leaving resource
    // "secrets" and name "s". For ".../namespaces/foo" nothing is erased, so "foo" becomes both
    // the namespace and the name.
    a.ns = rest[1];
    // A namespace's own subresources (status, finalize) stay on the namespaces resource.
    if (rest.size() > 2 && rest[2] != "status" && rest[2] != "finalize") rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (!rest.empty()) a.resource = rest[0];
  if (rest.size() >= 2) a.name = rest[1];
  if (rest.size() >= 3) a.subresource = rest[2];
  // This has to run before the field selector may set a name: the verb is list or watch because
  // the path had no name.
  if (via_method && a.name.empty() && a.verb == "get") {
    auto w = query.find("watch");
    bool watch = w != query.end() && (w->second == "1" || w->second == "t" || w->second == "T" || w->second == "true" ||
                                      w->second == "TRUE" || w->second == "True");
    a.verb = watch ? "watch" : "list";
    // A list or watch of one object by name carries that name, so resourceNames can grant it.
    auto fs = query.find("fieldSelector");
    if (fs != query.end()) {
      std::string sel = fs->second;
      for (size_t i = 0; i <= sel.size();) {
        size_t j = sel.find(',', i);
        if (j == std::string::npos) j = sel.size();
        std::string term = sel.substr(i, j - i);
        // The longer prefix is tried first, since "metadata.name=" also matches
        // "metadata.name==lock" and would yield "=lock".
        for (const char* prefix : {"metadata.name==", "metadata.name="}) {
          std::string p = prefix;
          if (term.compare(0, p.size(), p) == 0) {
            std::string name = term.substr(p.size());
            // A value that could not be one path segment is ignored, and the request keeps an
            // empty name.
            if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
                name.find('%') == std::string::npos) {
              a.name = name;
            }
            break;
          }
        }
        i = j + 1;
      }
    }
  }
  if (via_method && a.name.empty() && a.verb == "delete") a.verb = "deletecollection";
  return a;
}

std::string ForbiddenMessage(const Attributes& a, const std::string& reason) {
  std::string why;
  if (!a.resource_request) {
    why = fmt::format("User {} cannot {} path {}", Quote(a.user), a.verb, Quote(a.path));
  } else {
    std::string resource = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
    why = a.ns.empty() ? fmt::format("User {} cannot {} resource {} in API group {} at the cluster scope", Quote(a.user),
                                     a.verb, Quote(resource), Quote(a.api_group))
                       : fmt::format("User {} cannot {} resource {} in API group {} in the namespace {}", Quote(a.user),
                                     a.verb, Quote(resource), Quote(a.api_group), Quote(a.ns));
  }
  if (!reason.empty()) why += ": " + reason;
  // Only a resource request opens with what was refused, such as "clusters.cluster.x-k8s.io"; core
  // resources carry no group suffix.
  if (!a.resource_request || a.resource.empty()) return "forbidden: " + why;
  std::string gr = a.api_group.empty() ? a.resource : a.resource + "." + a.api_group;
  if (a.name.empty()) return gr + " is forbidden: " + why;
  return gr + " " + Quote(a.name) + " is forbidden: " + why;
}

json ForbiddenDetails(const Attributes& a) {
  json d = json::object();
  if (!a.resource_request) return d;
  if (!a.name.empty()) d["name"] = a.name;
  if (!a.api_group.empty()) d["group"] = a.api_group;
  if (!a.resource.empty()) d["kind"] = a.resource;
  return d;
}

}  // namespace sim::rbac
