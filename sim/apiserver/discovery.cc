/*
 * Answers discovery requests from the live registry: version, groups, per-version resource lists
 * and an OpenAPI v3 index. Each answer is rebuilt from `resources` on every call, so a newly
 * registered or dropped resource shows up at once without a cache to refresh. Groups orders the
 * versions and GroupJson relies on that order. Functions that read `resources` or `rv` need `mu`
 * held by the caller.
 */
#include "sim/apiserver/impl.h"

namespace sim {

// Constant, so it needs no lock. OpenApiV3 repeats v1.31.0 in its info block; change both
// together.
json ApiServerCluster::Impl::VersionInfo() {
  return {{"major", "1"}, {"minor", "31"}, {"gitVersion", "v1.31.0"}, {"gitCommit", "attach-sim"},
          {"gitTreeState", "clean"}, {"buildDate", "2024-08-13T00:00:00Z"}, {"goVersion", "go1.22.5"},
          {"compiler", "gc"}, {"platform", "linux/amd64"}};
}

// Merges the versions of all resources in a group, then emits built-in groups in their fixed order
// and the others alphabetically.
std::vector<std::pair<std::string, std::vector<std::string>>> ApiServerCluster::Impl::Groups() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::map<std::string, std::set<std::string>> versions;
  for (const auto& [k, r] : resources) {
    // The core group has an empty name and is served under /api, so it does not belong in the
    // group list.
    if (r->group.empty()) continue;
    for (const auto& v : r->versions) versions[r->group].insert(v);
  }
  auto add = [&](const std::string& g) {
    auto it = versions.find(g);
    // A built-in group none of whose resources is registered is left out.
    if (it == versions.end()) return;
    std::vector<std::string> vs(it->second.begin(), it->second.end());
    std::sort(vs.begin(), vs.end(), HigherPriority);
    out.emplace_back(g, vs);
    // Erasing marks the group as done, so what remains after the built-in pass is exactly the
    // rest.
    versions.erase(it);
  };
  for (const auto& g : builtin_groups) add(g);
  // The names are copied first because add erases from `versions`, which would invalidate a loop
  // running over it.
  std::vector<std::string> rest;
  for (const auto& [g, v] : versions) rest.push_back(g);
  for (const auto& g : rest) add(g);
  return out;
}

// `vs` must be non-empty with the preferred version first. Groups guarantees this: a group enters
// its map only along with a version.
json ApiServerCluster::Impl::GroupJson(const std::string& g, const std::vector<std::string>& vs) {
  json versions = json::array();
  for (const auto& v : vs) versions.push_back({{"groupVersion", g + "/" + v}, {"version", v}});
  return {{"name", g}, {"versions", versions}, {"preferredVersion", versions[0]}};
}

json ApiServerCluster::Impl::ResourceList(const std::string& group, const std::string& version) {
  json list = json::array();
  for (const auto& [k, r] : resources) {
    if (r->group != group || !r->Serves(version)) continue;
    json e = {{"name", r->plural}, {"singularName", r->singular}, {"namespaced", r->namespaced}, {"kind", r->kind}};
    // Reviews are answered rather than stored, so create is the only verb they offer.
    e["verbs"] = r->review ? json::array({"create"}) : json(kAllVerbs);
    if (!r->short_names.empty()) e["shortNames"] = r->short_names;
    if (!r->categories.empty()) e["categories"] = r->categories;
    list.push_back(e);
    // The status subresource is listed as a resource of its own, e.g. "deployments/status" after
    // "deployments", with fewer verbs.
    if (r->has_status) {
      list.push_back({{"name", r->plural + "/status"}, {"singularName", ""}, {"namespaced", r->namespaced},
                      {"kind", r->kind}, {"verbs", {"get", "patch", "update"}}});
    }
  }
  return {{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", group.empty() ? version : group + "/" + version},
          {"resources", list}};
}

void ApiServerCluster::Impl::OpenApiV3(const std::string& path, const net::Responder& w) {
  std::map<std::string, std::vector<ResourcePtr>> by_gv;  // "api/v1", "apis/g/v"
  for (const auto& [k, r] : resources) {
    // Reviews have no PATCH to describe. A group-version holding nothing else is therefore missing
    // from the index and gets a 404 below.
    if (r->review) continue;
    for (const auto& v : r->versions) by_gv[r->group.empty() ? "api/" + v : "apis/" + r->group + "/" + v].push_back(r);
  }
  if (path == "/openapi/v3") {
    json paths = json::object();
    for (const auto& [gv, rs] : by_gv) {
      // The hash follows `rv`, so a client caching by URL fetches the document again once the
      // store has moved on.
      paths[gv] = {{"serverRelativeURL", "/openapi/v3/" + gv + "?hash=" + std::to_string(rv)}};
    }
    return Reply(w, 200, {{"paths", paths}});
  }
  // Anything other than the index path is taken to start with this prefix.
  std::string gv = path.substr(std::string("/openapi/v3/").size());
  auto it = by_gv.find(gv);
  if (it == by_gv.end()) return NotFoundPath(w);
  // "apis/apps/v1" and "api/v1" both yield "v1".
  std::string version = gv.substr(gv.rfind('/') + 1);
  json paths = json::object();
  json params = json::array();
  for (const char* q : {"dryRun", "fieldManager", "fieldValidation", "force"}) {
    params.push_back({{"name", q}, {"in", "query"}, {"schema", {{"type", "string"}}}, {"uniqueItems", true}});
  }
  for (const auto& r : it->second) {
    // For deployments this gives "/apis/apps/v1/namespaces/{namespace}/deployments/{name}".
    std::string p = "/" + gv + (r->namespaced ? "/namespaces/{namespace}/" : "/") + r->plural + "/{name}";
    paths[p] = {{"patch",
                 {{"x-kubernetes-group-version-kind", {{"group", r->group}, {"version", version}, {"kind", r->kind}}},
                  {"parameters", params},
                  {"responses", {{"200", {{"description", "OK"}}}}}}}};
  }
  Reply(w, 200, {{"openapi", "3.0.0"}, {"info", {{"title", "Kubernetes"}, {"version", "v1.31.0"}}}, {"paths", paths},
                 {"components", {{"schemas", json::object()}}}});
}

}  // namespace sim
