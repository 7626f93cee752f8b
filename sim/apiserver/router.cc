/*
 * Turns an HTTP request into a reply. The path is first matched against health, control and
 * discovery endpoints, then split into a target of resource, namespace, name and subresource,
 * which is served according to the method. Apart from health and control, requests are handled
 * with mu held, so the read, merge and write of a patch cannot interleave with another request.
 * Writes go to the methods ending in Locked, which validate and assign versions; the code here
 * decodes bodies, applies patches and shapes the result as an object, list or table.
 */
#include "sim/apiserver/impl.h"

namespace sim {
namespace apiserver {

// Drops the parameters of a Content-Type: "application/merge-patch+json; charset=utf-8" gives
// "application/merge-patch+json". Letter case is kept, so the later comparisons are
// case-sensitive.
std::string MediaType(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// Accepts the spellings that Go's strconv.ParseBool takes for true. Anything else is false rather
// than an error, so watch=yes gives a plain list.
bool ParseBool(const std::string& v) { return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True"; }

// kubectl asks for tables with an Accept entry such as
// "application/json;as=Table;v=v1;g=meta.k8s.io". A substring search is enough and ignores the
// order of preference among the entries.
bool WantsTable(const net::ServerRequest& r) { return r.Header("Accept").find("as=Table") != std::string::npos; }

}  // namespace apiserver

void ApiServerCluster::Impl::Reply(const net::Responder& w, int code, const json& body) {
  w.Send(net::ServerResponse{code, "application/json", body.dump(), {}});
}

// Takes text that is already JSON, so stored objects can be sent without being serialised again.
void ApiServerCluster::Impl::ReplyRaw(const net::Responder& w, int code, std::string body) {
  w.Send(net::ServerResponse{code, "application/json", std::move(body), {}});
}

// The HTTP code is read back from the Status body, so the two cannot disagree. The name and
// resource only add detail and may be empty and null.
void ApiServerCluster::Impl::ReplyError(const net::Responder& w, const absl::Status& s, const std::string& name,
                const ResourceInfo* ri) {
  json st = StatusJson(s, name, ri);
  Reply(w, st["code"].get<int>(), st);
}

// The order of the checks is part of the behaviour: health needs neither lock nor credentials,
// control requests do their own locking, and everything after that passes shutdown, authentication
// and authorization before any data is read.
void ApiServerCluster::Impl::ServeNow(const net::ServerRequest& r, std::string path, const net::Responder& w) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Answered before the shutdown test, so these paths keep saying ok after shut_down is set.
  if (path == "/healthz" || path == "/livez" || path == "/readyz") {
    w.Send(net::ServerResponse{200, "text/plain; charset=utf-8", "ok", {}});
    return;
  }
  static constexpr std::string_view kControl = "/sim/v1/";
  // Must come before the lock below, since ServeControl takes mu itself. The faults endpoint is
  // the exception: it is served further down with the lock held.
  if (path.rfind(kControl, 0) == 0 && path != "/sim/v1/faults") return ServeControl(r, path.substr(kControl.size()), w);
  base::MutexLock lock(&mu);
  if (shut_down) {
    ReplyError(w, ApiError(503, "ServiceUnavailable", "the server is shutting down"));
    return;
  }
  auto who = Authenticate(r);
  if (!who) {
    ReplyError(w, ApiError(401, "Unauthorized", "Unauthorized"));
    return;
  }
  // Authorize is handed the responder and answers a refusal itself, so nothing more is sent here.
  // The faults endpoint skips it and passes the caller's identity to AdminFaults instead.
  if (path != "/sim/v1/faults" && !Authorize(r, path, *who, w)) return;
  // Counts requests that got past authentication and authorization; health and control requests
  // have returned before this point.
  ++requests_served;
  if (path == "/version") return Reply(w, 200, VersionInfo());
  if (path == "/sim/v1/faults") return AdminFaults(r, *who, w);
  // The longer prefix has to be tested first, or the next line would answer every v3 request with
  // 404.
  if (path.rfind("/openapi/v3", 0) == 0) return OpenApiV3(path, w);
  if (path.rfind("/openapi", 0) == 0) return NotFoundPath(w);
  if (path == "/api") {
    return Reply(w, 200, {{"kind", "APIVersions"}, {"versions", {"v1"}},
                          {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", opts.server_address}}}}});
  }
  if (path == "/apis") {
    json groups = json::array();
    for (const auto& [g, vs] : Groups()) groups.push_back(GroupJson(g, vs));
    return Reply(w, 200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
  }
  std::vector<std::string> seg;
  // Splits after the leading slash: "/api/v1/pods" gives api, v1, pods. The bound is inclusive so
  // that "/" gives one empty segment, which matches neither root below and ends as 404.
  for (size_t i = 1; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    seg.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  std::string group, version;
  // Index of the first segment after the group and version: 2 below /api, where the group is
  // implicit, and 3 below /apis.
  size_t rest;
  if (seg.size() >= 2 && seg[0] == "api") {
    version = seg[1];
    rest = 2;
    if (version != "v1") return NotFoundPath(w);
  } else if (seg.size() >= 2 && seg[0] == "apis") {
    group = seg[1];
    if (seg.size() == 2) {
      for (const auto& [g, vs] : Groups()) {
        if (g == group) {
          json gj = GroupJson(g, vs);
          gj["kind"] = "APIGroup";
          gj["apiVersion"] = "v1";
          return Reply(w, 200, gj);
        }
      }
      return NotFoundPath(w);
    }
    version = seg[2];
    rest = 3;
  } else {
    return NotFoundPath(w);
  }
  // Nothing follows the version, so this is discovery. A group and version without resources is
  // reported as not found rather than as an empty list.
  if (seg.size() == rest) {
    json list = ResourceList(group, version);
    if (list["resources"].empty()) return NotFoundPath(w);
    return Reply(w, 200, list);
  }
  Target t;
  t.version = version;
  // Holds at least one segment here, because a path that ends at the version has already returned.
  std::vector<std::string> tail(seg.begin() + rest, seg.end());
  // Separates a namespace used as a scope from one used as the object.
  // /api/v1/namespaces/dev/pods/p becomes ns dev and tail pods, p. /api/v1/namespaces/dev/status
  // is left whole, so the resource is namespaces, the name dev and the subresource status.
  if (tail.size() >= 3 && tail[0] == "namespaces" && tail[2] != "status" && tail[2] != "finalize") {
    t.ns = tail[1];
    tail.erase(tail.begin(), tail.begin() + 2);
  }
  t.ri = FindResource(group, version, tail[0]);
  if (!t.ri || tail.size() > 3) return NotFoundPath(w);
  // A cluster-scoped kind must not be reachable below a namespace path.
  if (!t.ns.empty() && !t.ri->namespaced) return NotFoundPath(w);
  if (tail.size() >= 2) t.name = tail[1];
  if (tail.size() == 3) {
    t.sub = tail[2];
    if (t.sub != "status" || !t.ri->has_status) {
      if (!(t.ri->kind == "Namespace" && t.sub == "finalize")) return NotFoundPath(w);
    }
  }
  // Counted per verb and plural, for example "list pods", before the fault check, so requests that
  // end in an injected fault are included.
  ++resource_requests[RequestVerb(r.method, t) + " " + t.ri->plural];
  // CheckFault gets the responder too; when it returns true the request is finished.
  if (CheckFault(RequestVerb(r.method, t), t.ri->plural, w)) return;
  ServeResource(r, *who, t, w);
}

void ApiServerCluster::Impl::NotFoundPath(const net::Responder& w) {
  ReplyError(w, ApiError(404, "NotFound", "the server could not find the requested resource"));
}

// Maps the method to the Kubernetes verb, using the name to tell one object from a collection. The
// query is not looked at, so a watch comes out as list. Methods not named here fall through to
// list or get.
std::string ApiServerCluster::Impl::RequestVerb(const std::string& method, const Target& t) {
  if (method == "POST") return "create";
  if (method == "PUT") return "update";
  if (method == "PATCH") return "patch";
  if (method == "DELETE") return t.name.empty() ? "deletecollection" : "delete";
  return t.name.empty() ? "list" : "get";
}

// Runs a registered control handler for callers in system:masters. It repeats the shutdown and
// authentication checks because ServeNow branches here before making its own. An unknown name
// gives 404 before the permission check.
void ApiServerCluster::Impl::ServeControl(const net::ServerRequest& r, const std::string& name, const net::Responder& w) {
  ControlHandler handler;
  {
    base::MutexLock lock(&mu);
    if (shut_down) return ReplyError(w, ApiError(503, "ServiceUnavailable", "the server is shutting down"));
    auto who = Authenticate(r);
    if (!who) return ReplyError(w, ApiError(401, "Unauthorized", "Unauthorized"));
    auto it = controls.find(name);
    if (it == controls.end()) return NotFoundPath(w);
    if (!who->Master()) return ReplyError(w, ApiError(403, "Forbidden", "simulation control needs system:masters"));
    handler = it->second;
  }
  if (r.method != "GET" && r.method != "POST") return ReplyError(w, MethodNotAllowed());
  json body = json::object();
  if (r.method == "POST") {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object,
    // so one test covers both bad JSON and the wrong type.
    body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) return ReplyError(w, BadRequest("the request body must be a JSON object"));
  }
  auto out = handler(r.method, body);
  if (!out.ok()) {
    absl::Status s = out.status();
    // An error that already carries a Kubernetes status keeps its code; any other one becomes a
    // 400 with the same message.
    if (!base::GetKubeStatus(s)) s = BadRequest(std::string(base::Message(s)));
    return ReplyError(w, s);
  }
  Reply(w, 200, *out);
}

// Rejects only text that is not JSON. A number or a list passes, so each caller has to check for
// the type it needs.
absl::StatusOr<json> ApiServerCluster::Impl::ParseBody(const net::ServerRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return BadRequest("the body of the request was in an unknown format - accepted media types include: application/json");
  return body;
}

// Serves a resolved target with mu held by ServeNow. Reviews are answered first, then requests
// without a name act on the collection, then those with a name on one object. A combination that
// matches no branch ends at the final method error.
void ApiServerCluster::Impl::ServeResource(const net::ServerRequest& r, const Identity& who, const Target& t, const net::Responder& w) {
  const ResourceInfo& ri = *t.ri;
  auto params = r.QueryParams();
  // Refused outright, because ignoring the parameter would carry out a write the client asked only
  // to try.
  if (params.count("dryRun")) return ReplyError(w, BadRequest("dryRun is not supported by this server"));
  // A review is computed from the body and the caller and returned with 201; nothing reaches the
  // store.
  if (ri.review) {
    if (r.method != "POST" || !t.name.empty()) return ReplyError(w, MethodNotAllowed());
    auto body = ParseBody(r);
    if (!body.ok()) return ReplyError(w, body.status());
    auto out = Review(ri, who, *body);
    if (!out.ok()) return ReplyError(w, out.status());
    return Reply(w, 201, *out);
  }
  bool table = WantsTable(r);
  std::string include = params.count("includeObject") ? params["includeObject"] : "Metadata";
  // Sends one object. Only a GET is turned into a table, so a write that asks for one still gets
  // the object. Both forms carry the apiVersion of the request path, which may differ from the one
  // the object was stored under.
  auto send_obj = [&](int code, const StoredPtr& s) {
    if (table && r.method == "GET") {
      json obj = s->obj;
      obj["apiVersion"] = ri.ApiVersion(t.version);
      return Reply(w, code, {{"kind", "Table"}, {"apiVersion", "meta.k8s.io/v1"},
                             {"metadata", {{"resourceVersion", obj["metadata"].value("resourceVersion", "")}}},
                             {"columnDefinitions", TableColumns(ri)},
                             {"rows", json::array({TableRow(ri, obj, include)})}});
    }
    ReplyRaw(w, code, RawFor(*s, ri.ApiVersion(t.version)));
  };
  auto fail = [&](const absl::Status& s) { ReplyError(w, s, t.name, &ri); };

  if (t.name.empty()) {
    if (r.method == "GET") {
      std::string watch = params.count("watch") ? params["watch"] : "";
      if (ParseBool(watch)) return StartWatch(r, t, params, table, include, w);
      return ListObjects(t, params, table, include, w);
    }
    if (r.method == "POST") {
      auto body = ParseBody(r);
      if (!body.ok()) return fail(body.status());
      auto created = CreateLocked(t.ri, t.version, t.ns, std::move(*body));
      if (!created.ok()) return ReplyError(w, created.status(), "", &ri);
      return send_obj(201, *created);
    }
    if (r.method == "DELETE") return DeleteCollection(t, params, r, w);
    return ReplyError(w, MethodNotAllowed());
  }
  // Lists may span all namespaces, but a single object of a namespaced kind needs one:
  // /api/v1/pods/p is not a valid address.
  if (ri.namespaced && t.ns.empty()) return NotFoundPath(w);
  if (r.method == "GET") {
    StoredPtr s = Lookup(ri, t.ns, t.name);
    if (!s) return fail(NotFound(ri, t.name));
    return send_obj(200, s);
  }
  UpdateMode mode = t.sub == "status" ? UpdateMode::kStatus : UpdateMode::kMain;
  if (r.method == "PUT") {
    auto body = ParseBody(r);
    if (!body.ok()) return fail(body.status());
    if (t.sub == "finalize") {
      // Namespace finalize: only spec.finalizers changes.
      StoredPtr cur = Lookup(ri, t.ns, t.name);
      if (!cur) return fail(NotFound(ri, t.name));
      json next = cur->obj;
      next["spec"]["finalizers"] = body->value("spec", json::object()).value("finalizers", json::array());
      auto out = UpdateLocked(t.ri, t.version, t.ns, t.name, next, UpdateMode::kMain);
      if (!out.ok()) return fail(out.status());
      return send_obj(200, *out);
    }
    auto out = UpdateLocked(t.ri, t.version, t.ns, t.name, std::move(*body), mode);
    if (!out.ok()) return fail(out.status());
    return send_obj(200, *out);
  }
  // Reads the current object, applies the patch to a copy and hands the full result to
  // UpdateLocked, so a patch passes the same validation as a PUT. The media type alone selects the
  // patch format.
  if (r.method == "PATCH") {
    StoredPtr cur = Lookup(ri, t.ns, t.name);
    if (!cur) return fail(NotFound(ri, t.name));
    auto body = ParseBody(r);
    if (!body.ok()) return fail(body.status());
    std::string type = MediaType(r.Header("Content-Type"));
    json next;
    try {
      if (type == "application/merge-patch+json") {
        next = cur->obj;
        next.merge_patch(*body);
      } else if (type == "application/json-patch+json") {
        if (!body->is_array()) return fail(BadRequest("a JSON patch must be a list of operations"));
        next = cur->obj.patch(*body);
      } else if (type == "application/strategic-merge-patch+json") {
        if (!body->is_object()) return fail(BadRequest("a strategic merge patch must be an object"));
        next = StrategicMerge(cur->obj, *body);
      } else {
        return fail(ApiError(415, "UnsupportedMediaType",
                             fmt::format("the body of the request was in an unknown format - accepted media types include: "
                                         "application/json-patch+json, application/merge-patch+json, "
                                         "application/strategic-merge-patch+json (got {:?})", type)));
      }
    } catch (const json::exception& e) {
      return fail(Invalid(ri, t.name, fmt::format("the patch could not be applied: {}", e.what())));
    }
    if (!next.is_object()) return fail(BadRequest("the patch did not produce an object"));
    // A patch carries the current version unless it names one itself.
    if (!next.contains("metadata") || !next["metadata"].is_object()) next["metadata"] = json::object();
    // With the stored version at 7, a patch that does not mention resourceVersion is given 7 and
    // passes the conflict check in UpdateLocked. A merge patch that names 5 keeps it and is
    // refused as a conflict. A JSON patch has a list as its body, so its result is given the
    // current version whatever its operations say.
    if (next["metadata"].value("resourceVersion", "") == cur->obj["metadata"].value("resourceVersion", "") ||
        !(body->is_object() && body->contains("metadata") && (*body)["metadata"].is_object() &&
          (*body)["metadata"].contains("resourceVersion"))) {
      next["metadata"]["resourceVersion"] = cur->obj["metadata"]["resourceVersion"];
    }
    auto out = UpdateLocked(t.ri, t.version, t.ns, t.name, std::move(next), mode);
    if (!out.ok()) return fail(out.status());
    return send_obj(200, *out);
  }
  if (r.method == "DELETE" && t.sub.empty()) {
    json options = json::object();
    if (!r.body.empty()) {
      options = json::parse(r.body, nullptr, false);
      if (!options.is_object()) return fail(BadRequest("the body of the request was in an unknown format"));
    }
    // The query parameter wins over the same option in the body.
    if (params.count("propagationPolicy")) options["propagationPolicy"] = params["propagationPolicy"];
    auto out = DeleteLocked(t.ri, t.ns, t.name, options);
    if (!out.ok()) return fail(out.status());
    return send_obj(200, *out);
  }
  ReplyError(w, MethodNotAllowed());
}

// Leaves a selector at its default when the parameter is absent, and the caller then filters with
// it as it is. Parse errors become a 400 with the parser's message.
absl::Status ApiServerCluster::Impl::ParseSelectors(std::map<std::string, std::string>& params, kube::LabelSelector& ls,
                            kube::FieldSelector& fs) {
  if (params.count("labelSelector")) {
    auto l = kube::LabelSelector::Parse(params["labelSelector"]);
    if (!l.ok()) return BadRequest(std::string(base::Message(l.status())));
    ls = *l;
  }
  if (params.count("fieldSelector")) {
    auto f = kube::FieldSelector::Parse(params["fieldSelector"]);
    if (!f.ok()) return BadRequest(std::string(base::Message(f.status())));
    fs = *f;
  }
  return absl::OkStatus();
}

// Walks the ordered bucket from the namespace prefix or the continue key, filters, and stops at
// the limit. The items of a plain list are joined from their stored text instead of being built as
// one large JSON value.
void ApiServerCluster::Impl::ListObjects(const Target& t, std::map<std::string, std::string>& params, bool table, const std::string& include,
                 const net::Responder& w) {
  const ResourceInfo& ri = *t.ri;
  kube::LabelSelector ls;
  kube::FieldSelector fs;
  if (auto s = ParseSelectors(params, ls, fs); !s.ok()) return ReplyError(w, s);
  int64_t limit = 0;
  if (params.count("limit")) {
    // Text that is not a number gives 0, which like a negative value means no limit.
    limit = std::atoll(params["limit"].c_str());
    if (limit < 0) limit = 0;
  }
  std::string start;
  if (params.count("continue") && !params["continue"].empty()) {
    std::string decoded;
    json token;
    if (Base64Decode(params["continue"], decoded)) token = json::parse(decoded, nullptr, false);
    // A bad encoding leaves the token null and bad JSON leaves it discarded; neither is an object,
    // so this one test rejects them too.
    if (!token.is_object() || !token.contains("start") || !token.contains("rv")) {
      return ReplyError(w, BadRequest("continue key is not valid: incorrect encoded start resourceVersion"));
    }
    // The version in the token serves only for this expiry check. The page itself is read from the
    // current contents of the store.
    if (token["rv"].get<int64_t>() < compacted_rv) {
      return ReplyError(w, ApiError(410, "Expired",
                                    "The provided continue parameter is too old to display a consistent list result. "
                                    "You can start a new list without the continue parameter."));
    }
    start = token["start"].get<std::string>();
  }
  // The slash keeps the namespace dev from also matching dev2. An empty prefix starts at the
  // beginning and covers all namespaces.
  std::string prefix = t.ns.empty() ? "" : t.ns + "/";
  std::string api_version = ri.ApiVersion(t.version);
  // Matching objects are gathered first so that the reply is built in one allocation: fresh
  // memory is costly to fault in, and lists of many large objects are the common case.
  std::vector<const Stored*> matched;
  json rows = json::array();
  int64_t count = 0;
  std::string next_key;
  auto bucket = store.find(ri.Key());
  if (bucket != store.end()) {
    // lower_bound rather than find: if the object named by the token was deleted between pages,
    // the walk resumes at the next key.
    auto it = start.empty() ? bucket->second.lower_bound(prefix) : bucket->second.lower_bound(start);
    for (; it != bucket->second.end(); ++it) {
      if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
      const Stored& s = *it->second;
      if (!ls.MatchesObject(s.obj) || !fs.Matches(s.obj)) continue;
      // Tested after the selectors, so a continue token is given only when another match really
      // exists. With limit 2 and matches a, b, c, the walk takes a and b, then records c as the
      // start of the next page.
      if (limit > 0 && count == limit) {
        next_key = it->first;
        break;
      }
      ++count;
      if (table) {
        json obj = s.obj;
        obj["apiVersion"] = api_version;
        rows.push_back(TableRow(ri, obj, include));
      } else {
        matched.push_back(&s);
      }
    }
  }
  json meta = {{"resourceVersion", std::to_string(rv)}};
  if (!next_key.empty()) meta["continue"] = Base64Encode(json{{"rv", rv}, {"start", next_key}}.dump());
  if (table) {
    return Reply(w, 200, {{"kind", "Table"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", meta},
                          {"columnDefinitions", TableColumns(ri)}, {"rows", rows}});
  }
  std::string head = "{\"kind\":\"" + ri.list_kind + "\",\"apiVersion\":\"" + api_version + "\",\"metadata\":" +
                     meta.dump() + ",\"items\":[";
  // The 2 is for the closing brackets and the extra 1 per object for its comma.
  size_t total = head.size() + 2;
  for (const Stored* s : matched) total += s->raw.size() + 1;
  std::string body;
  body.reserve(total + 64 * matched.size());  // room for apiVersion rewrites
  body += head;
  for (size_t i = 0; i < matched.size(); ++i) {
    if (i > 0) body += ',';
    if (matched[i]->obj.value("apiVersion", "") == api_version) {
      body += matched[i]->raw;
    } else {
      body += RawFor(*matched[i], api_version);
    }
  }
  body += "]}";
  ReplyRaw(w, 200, std::move(body));
}

// Deletes the matches one by one and returns them as a list. An object held by finalizers is
// included in its marked state, since DeleteLocked returns that too.
void ApiServerCluster::Impl::DeleteCollection(const Target& t, std::map<std::string, std::string>& params, const net::ServerRequest& r,
                      const net::Responder& w) {
  const ResourceInfo& ri = *t.ri;
  kube::LabelSelector ls;
  kube::FieldSelector fs;
  if (auto s = ParseSelectors(params, ls, fs); !s.ok()) return ReplyError(w, s);
  json options = json::object();
  if (!r.body.empty()) {
    options = json::parse(r.body, nullptr, false);
    if (!options.is_object()) return ReplyError(w, BadRequest("the body of the request was in an unknown format"));
  }
  if (params.count("propagationPolicy")) options["propagationPolicy"] = params["propagationPolicy"];
  // Names are collected before anything is deleted, because DeleteLocked changes the bucket and
  // cascades may erase entries that an iterator here would still point to.
  std::vector<std::pair<std::string, std::string>> victims;
  auto bucket = store.find(ri.Key());
  std::string prefix = t.ns.empty() ? "" : t.ns + "/";
  if (bucket != store.end()) {
    for (auto it = bucket->second.lower_bound(prefix); it != bucket->second.end(); ++it) {
      if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
      if (ls.MatchesObject(it->second->obj) && fs.Matches(it->second->obj)) {
        victims.emplace_back(ObjNs(it->second->obj), ObjName(it->second->obj));
      }
    }
  }
  std::string items;
  std::string api_version = ri.ApiVersion(t.version);
  for (auto& [ns, name] : victims) {
    auto out = DeleteLocked(t.ri, ns, name, options);
    if (!out.ok()) continue;  // gone meanwhile (namespace or owner deletion)
    if (!items.empty()) items += ',';
    items += RawFor(**out, api_version);
  }
  // rv is read after the loop, so the list carries the version reached by the deletions.
  ReplyRaw(w, 200, "{\"kind\":\"" + ri.list_kind + "\",\"apiVersion\":\"" + api_version +
                       "\",\"metadata\":{\"resourceVersion\":\"" + std::to_string(rv) + "\"},\"items\":[" + items + "]}");
}

}  // namespace sim
