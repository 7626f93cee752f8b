/*
 * Turns calls on Kubernetes objects into REST requests and checks and completes the JSON that
 * comes back. ResourceClient builds the path, query and body for one resource; Client sits above
 * it and first works out the resource from an object's apiVersion and kind, through the scheme,
 * then a cache of earlier finds, then discovery. Plain requests go through RestClient's Do, while
 * a watch opens a stream that WatcherImpl reads line by line. Client calls that take an object
 * pointer replace the object with the server's reply, and do so after success alone.
 */
#include "platform/kube/client.h"

#include <atomic>

#include <fmt/ranges.h>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/kube/rest.h"

namespace kube {
namespace {

// Ties the partial failure of ServerGroupsAndResources to IsGroupDiscoveryFailed, which tests this
// mark and not the error text.
constexpr std::string_view kGroupDiscoveryFailedMark = "kube/group-discovery-failed";

// The server decides how to apply a patch from this header, so the type passed to Patch must fit
// the patch body. The last return serves values outside the enum.
std::string_view ContentType(PatchType t) {
  switch (t) {
    case PatchType::kMerge: return "application/merge-patch+json";
    case PatchType::kJson: return "application/json-patch+json";
    case PatchType::kStrategicMerge: return "application/strategic-merge-patch+json";
    case PatchType::kApply: return "application/apply-patch+yaml";
  }
  return "application/merge-patch+json";
}

// An empty selector is left out of the query, which means no filtering on it.
void AddSelectors(net::Values& q, const std::string& label, const std::string& field) {
  if (!label.empty()) q.Set("labelSelector", label);
  if (!field.empty()) q.Set("fieldSelector", field);
}

void AddWriteOptions(net::Values& q, bool dry_run, const std::string& field_manager) {
  // "All" has the server run every stage of the write except storing the result.
  if (dry_run) q.Set("dryRun", "All");
  if (!field_manager.empty()) q.Set("fieldManager", field_manager);
}

// Options are tested for presence, not value, so a grace period of 0 is still sent, while an unset
// one is left out and the server's default applies. Preconditions make the server refuse the
// delete when the live object has another UID or version, for instance after it was recreated
// under the same name.
Object DeleteOptionsBody(const DeleteOptions& o) {
  Object b = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (o.propagation_policy) b["propagationPolicy"] = *o.propagation_policy;
  if (o.grace_period_seconds) b["gracePeriodSeconds"] = *o.grace_period_seconds;
  // Indexing creates "preconditions" on first use, so either condition works alone or with the
  // other.
  if (o.precondition_uid) b["preconditions"]["uid"] = *o.precondition_uid;
  if (o.precondition_resource_version) b["preconditions"]["resourceVersion"] = *o.precondition_resource_version;
  if (o.dry_run) b["dryRun"] = Object::array({"All"});
  return b;
}

// Items of a list reply carry no apiVersion/kind on the wire; callers expect whole objects.
void FillItemKinds(Object& list) {
  if (!list.is_object()) return;
  std::string kind = GetKind(list);
  // "PodList" gives its items the kind "Pod". The size test leaves a bare "List" as it is.
  if (kind.size() > 4 && kind.ends_with("List")) kind.resize(kind.size() - 4);
  std::string api_version = GetApiVersion(list);
  auto it = list.find("items");
  // A missing or null "items" becomes an empty array, so callers can loop over it without a check.
  if (it == list.end() || !it->is_array()) {
    list["items"] = Object::array();
    return;
  }
  for (auto& item : *it) {
    if (!item.is_object()) continue;
    // Items that name their own type keep it, as in a list of mixed kinds.
    if (!item.contains("apiVersion")) item["apiVersion"] = api_version;
    if (!item.contains("kind")) item["kind"] = kind;
  }
}

// Run on a reply before it is used as an object. It passes a failed request's status on unchanged
// and turns JSON of another shape, such as an array, into an error.
absl::Status ObjectReply(const absl::StatusOr<Object>& r) {
  if (!r.ok()) return r.status();
  if (!r->is_object()) return base::Error("unexpected reply from the server: not a JSON object");
  return absl::OkStatus();
}

// Reads one JSON event per line from an open response it owns. Next gives nullopt for a normal
// end, whether by Stop or by the server, and an error when the caller's context ended or the
// stream broke. Stop may be called while another thread is inside Next, which is why the flag is
// atomic.
class WatcherImpl : public Watcher {
 public:
  // Two contexts are kept apart: Stop cancels the stream's own ctx, while parent is the caller's.
  // Next looks at parent to tell a caller who gave up from a stream that broke.
  WatcherImpl(base::Context parent, base::Context ctx, base::CancelFunc cancel, net::ResponsePtr resp)
      : parent_(std::move(parent)), ctx_(std::move(ctx)), cancel_(std::move(cancel)), resp_(std::move(resp)) {}
  ~WatcherImpl() override {
    Stop();
    resp_->Close();
  }

  absl::StatusOr<std::optional<WatchEvent>> Next() override {
    for (;;) {
      if (stopped_.load()) return std::optional<WatchEvent>();
      auto line = resp_->ReadLine();
      if (!line.ok()) {
        // Stop may have arrived while ReadLine was waiting. A read error after that is the
        // expected end of the watch, so the flag is looked at before the error is reported.
        if (stopped_.load()) return std::optional<WatchEvent>();
        // Returned without wrapping, so the caller gets its own context's error and not a broken
        // stream.
        if (parent_.Done()) return parent_.Err();
        return base::Wrap(line.status(), "watch stream broken");
      }
      if (!line->has_value()) return std::optional<WatchEvent>();  // the server ended the watch
      const std::string& text = **line;
      // A blank line holds no event and would fail to parse below.
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      Object ev = Object::parse(text, nullptr, /*allow_exceptions=*/false);
      if (ev.is_discarded() || !ev.is_object())
        return base::Error("watch stream broken: an event is not valid JSON (the stream may have been cut mid-event)");
      std::string type = NestedString(ev, {"type"}).value_or("");
      auto obj = ev.find("object");
      if (obj == ev.end() || !obj->is_object()) return base::Errorf("watch event {} without an object", type);
      // An ERROR event carries a Kubernetes Status in place of a resource, for instance with code
      // 410 when the requested version is too old. The HTTP exchange itself had succeeded, so the
      // details come from that Status. A code outside 0 to 999 becomes 0, which also keeps the
      // narrowing to int in range.
      if (type == "ERROR") {
        const Object& st = *obj;
        int64_t code = NestedInt(st, {"code"}).value_or(0);
        return ApiErrorFromStatusObject(500, NestedString(st, {"reason"}).value_or(""),
                                        NestedString(st, {"message"}).value_or(""),
                                        code >= 0 && code <= 999 ? static_cast<int>(code) : 0);
      }
      WatchEvent out;
      if (type == "ADDED") out.type = WatchEvent::Type::kAdded;
      else if (type == "MODIFIED") out.type = WatchEvent::Type::kModified;
      else if (type == "DELETED") out.type = WatchEvent::Type::kDeleted;
      else if (type == "BOOKMARK") out.type = WatchEvent::Type::kBookmark;
      else return base::Errorf("watch stream broken: unknown event type \"{}\"", type);
      // ev lives for this one line, so its object can be moved out and not copied.
      out.object = std::move(*obj);
      return std::optional<WatchEvent>(std::move(out));
    }
  }

  void Stop() override {
    // The exchange lets just the first call cancel, so Stop followed by the destructor cancels
    // once.
    if (!stopped_.exchange(true)) cancel_();
  }

 private:
  base::Context parent_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  net::ResponsePtr resp_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

// Gives back the spellings that Next matches on the wire; a value outside the enum gives an empty
// text.
std::string_view WatchEventTypeName(WatchEvent::Type t) {
  switch (t) {
    case WatchEvent::Type::kAdded: return "ADDED";
    case WatchEvent::Type::kModified: return "MODIFIED";
    case WatchEvent::Type::kDeleted: return "DELETED";
    case WatchEvent::Type::kBookmark: return "BOOKMARK";
  }
  return "";
}

bool IsGroupDiscoveryFailed(const absl::Status& s) { return base::HasMark(s, kGroupDiscoveryFailedMark); }

// ---- ResourceClient ----

ResourceClient::ResourceClient(std::shared_ptr<RestClient> rest, GroupVersionResource gvr, std::string ns)
    : rest_(std::move(rest)), gvr_(std::move(gvr)), ns_(std::move(ns)) {}

absl::StatusOr<Object> ResourceClient::Get(const base::Context& ctx, std::string_view name,
                                           std::string_view subresource) const {
  // List passes an empty name to ResourcePath to address the collection, so without this check an
  // empty name would read a whole list in place of one object.
  if (name.empty()) return base::Error("resource name may not be empty");
  RestRequest req{.verb = "get", .resource = gvr_.resource, .name = std::string(name)};
  ASSIGN_OR_RETURN(req.path, RestClient::ResourcePath(gvr_, ns_, name, subresource));
  auto r = rest_->Do(ctx, req);
  RETURN_IF_ERROR(ObjectReply(r));
  return r;
}

// Follows continue tokens and merges the pages into one list. With a limit of 500 and 1200 items
// it sends three requests, for 500, 500 and 200 items, and the third reply has no token, which
// ends the loop. When each_item is set, items go to the callback page by page and the returned
// list holds none.
absl::StatusOr<Object> ResourceClient::List(const base::Context& ctx, ListOptions opts) const {
  // A namespace in the options takes precedence over the client's own.
  std::string ns = opts.namespace_.empty() ? ns_ : opts.namespace_;
  RestRequest req{.verb = "list", .resource = gvr_.resource};
  ASSIGN_OR_RETURN(req.path, RestClient::ResourcePath(gvr_, ns, "", ""));
  net::Values base_query;
  AddSelectors(base_query, opts.label_selector, opts.field_selector);
  if (!opts.resource_version.empty()) base_query.Set("resourceVersion", opts.resource_version);
  if (!opts.resource_version_match.empty()) base_query.Set("resourceVersionMatch", opts.resource_version_match);
  if (opts.timeout_seconds > 0) base_query.Set("timeoutSeconds", std::to_string(opts.timeout_seconds));

  Object result;
  std::string cont;
  // A limit of 0 or less means a single request without paging.
  bool paging = opts.limit > 0;
  for (int page = 0;; ++page) {
    // Starts from the base query on every round, so a token or a removed parameter does not carry
    // over. After a restart this also brings the caller's resource version back.
    req.query = base_query;
    if (paging) req.query.Set("limit", std::to_string(opts.limit));
    if (!cont.empty()) {
      req.query.Set("continue", cont);
      req.query.Del("resourceVersion");  // the token pins the version
      req.query.Del("resourceVersionMatch");
    }
    auto r = rest_->Do(ctx, req);
    // An expiry on the first page concerns the version the caller asked for, so it is returned; on
    // later pages it can only be the token that aged.
    if (!r.ok() && page > 0 && kube::IsGone(r.status())) {
      // The continue token expired between pages: start again with one full list, as the
      // standard pager does, rather than hand back half a list.
      paging = false;
      cont.clear();
      result = Object();
      // The loop's increment makes this 0, so the full list counts as a first page and a second
      // expiry is returned instead of starting over again.
      page = -1;
      // Items already given to each_item will come again, so the caller gets a chance to discard
      // what it has gathered.
      if (opts.restart) opts.restart();
      continue;
    }
    RETURN_IF_ERROR(ObjectReply(r));
    Object& got = *r;
    // Read now, because got is moved into the result below.
    cont = GetContinue(got);
    if (opts.each_item) {
      // The callback sees items before the final fill at the end, so their kinds must be completed
      // here.
      FillItemKinds(got);
      for (auto& item : got["items"]) opts.each_item(item);
      // Emptied so that no more than one page of items is held in memory and the merge below adds
      // nothing.
      got["items"] = Object::array();
    }
    // Null on the first page and again after a restart. That page supplies the list's own kind and
    // apiVersion; later ones add items and replace the metadata.
    if (result.is_null()) {
      result = std::move(got);
    } else {
      // If the first page had no "items", indexing creates a null, which push_back turns into an
      // array.
      auto& items = result["items"];
      auto it = got.find("items");
      if (it != got.end() && it->is_array())
        for (auto& item : *it) items.push_back(std::move(item));
      result["metadata"] = std::move(got["metadata"]);
    }
    if (cont.empty() || !paging) break;
  }
  if (result.contains("metadata") && result["metadata"].is_object()) {
    // These two fields describe a single page and would mislead a reader of the merged list.
    result["metadata"].erase("continue");
    result["metadata"].erase("remainingItemCount");
  }
  FillItemKinds(result);
  return result;
}

absl::StatusOr<Object> ResourceClient::Create(const base::Context& ctx, const Object& obj, const CreateOptions& opts,
                                              std::string_view subresource) const {
  // The client's namespace wins, and the object's own is used when the client has none.
  std::string ns = ns_.empty() ? GetNamespace(obj) : ns_;
  RestRequest req{.method = "POST", .content_type = "application/json", .verb = "create", .resource = gvr_.resource,
                  .name = GetName(obj)};
  // A plain create posts to the collection, so the name stays out of the path. With a subresource
  // it is needed, as that sits under a named object. An empty name is not refused here, which
  // leaves room for objects that use generateName.
  ASSIGN_OR_RETURN(req.path, RestClient::ResourcePath(gvr_, ns, subresource.empty() ? "" : GetName(obj), subresource));
  AddWriteOptions(req.query, opts.dry_run, opts.field_manager);
  req.body = obj.dump();
  auto r = rest_->Do(ctx, req);
  RETURN_IF_ERROR(ObjectReply(r));
  return r;
}

// Shared by Update and UpdateStatus, which differ in the subresource alone. It sends the whole
// object, and a resourceVersion in its metadata makes the server answer with a conflict if the
// stored object has changed since it was read.
absl::StatusOr<Object> ResourceClient::Put(const base::Context& ctx, const Object& obj, const UpdateOptions& opts,
                                           std::string_view subresource) const {
  std::string name = GetName(obj);
  if (name.empty()) return base::Error("resource name may not be empty");
  std::string ns = ns_.empty() ? GetNamespace(obj) : ns_;
  RestRequest req{.method = "PUT", .content_type = "application/json", .verb = "update", .resource = gvr_.resource,
                  .name = name};
  ASSIGN_OR_RETURN(req.path, RestClient::ResourcePath(gvr_, ns, name, subresource));
  AddWriteOptions(req.query, opts.dry_run, opts.field_manager);
  req.body = obj.dump();
  auto r = rest_->Do(ctx, req);
  RETURN_IF_ERROR(ObjectReply(r));
  return r;
}

absl::StatusOr<Object> ResourceClient::Update(const base::Context& ctx, const Object& obj,
                                              const UpdateOptions& opts) const {
  return Put(ctx, obj, opts, "");
}

absl::StatusOr<Object> ResourceClient::UpdateStatus(const base::Context& ctx, const Object& obj,
                                                    const UpdateOptions& opts) const {
  // Writing through the status path makes the server ignore spec changes in obj.
  return Put(ctx, obj, opts, "status");
}

// The patch text is sent as given, without being parsed, so the caller has to match it to the
// type. With no object at hand to read a namespace from, the client's own is used.
absl::StatusOr<Object> ResourceClient::Patch(const base::Context& ctx, std::string_view name, PatchType type,
                                             std::string_view patch, const PatchOptions& opts,
                                             std::string_view subresource) const {
  if (name.empty()) return base::Error("resource name may not be empty");
  RestRequest req{.method = "PATCH", .content_type = std::string(ContentType(type)), .verb = "patch",
                  .resource = gvr_.resource, .name = std::string(name)};
  ASSIGN_OR_RETURN(req.path, RestClient::ResourcePath(gvr_, ns_, name, subresource));
  AddWriteOptions(req.query, opts.dry_run, opts.field_manager);
  // Force belongs to apply patches, where it takes over fields that other managers own.
  if (opts.force) req.query.Set("force", "true");
  req.body = std::string(patch);
  auto r = rest_->Do(ctx, req);
  RETURN_IF_ERROR(ObjectReply(r));
  return r;
}

absl::Status ResourceClient::Delete(const base::Context& ctx, std::string_view name, const DeleteOptions& opts) const {
  // With an empty name the path would be the one DeleteCollection uses, and the request could
  // remove the whole collection.
  if (name.empty()) return base::Error("resource name may not be empty");
  RestRequest req{.method = "DELETE", .content_type = "application/json", .verb = "delete",
                  .resource = gvr_.resource, .name = std::string(name)};
  ASSIGN_OR_RETURN(req.path, RestClient::ResourcePath(gvr_, ns_, name, ""));
  req.body = DeleteOptionsBody(opts).dump();
  // The server may answer with the deleted object or with a Status, so the shape of the reply is
  // not checked.
  return rest_->Do(ctx, req).status();
}

// Takes just the namespace and the two selectors from `list`; its limit and versions play no part.
// With both selectors empty, everything in the collection is selected.
absl::Status ResourceClient::DeleteCollection(const base::Context& ctx, const DeleteOptions& opts,
                                              ListOptions list) const {
  std::string ns = list.namespace_.empty() ? ns_ : list.namespace_;
  RestRequest req{.method = "DELETE", .content_type = "application/json", .verb = "deletecollection",
                  .resource = gvr_.resource};
  ASSIGN_OR_RETURN(req.path, RestClient::ResourcePath(gvr_, ns, "", ""));
  AddSelectors(req.query, list.label_selector, list.field_selector);
  req.body = DeleteOptionsBody(opts).dump();
  return rest_->Do(ctx, req).status();
}

// The context passed in covers the whole life of the watch, not just its opening, since the
// stream's context is derived from it.
absl::StatusOr<std::unique_ptr<Watcher>> ResourceClient::Watch(const base::Context& ctx, WatchOptions opts) const {
  std::string ns = opts.namespace_.empty() ? ns_ : opts.namespace_;
  RestRequest req{.verb = "watch", .resource = gvr_.resource};
  ASSIGN_OR_RETURN(req.path, RestClient::ResourcePath(gvr_, ns, "", ""));
  // The path is the same as for List; this parameter asks for a stream of events instead.
  req.query.Set("watch", "1");
  AddSelectors(req.query, opts.label_selector, opts.field_selector);
  // Starting from the version of an earlier list continues with the changes after it. Without a
  // version the server first sends the existing objects as ADDED.
  if (!opts.resource_version.empty()) req.query.Set("resourceVersion", opts.resource_version);
  if (opts.allow_bookmarks) req.query.Set("allowWatchBookmarks", "true");
  if (opts.timeout_seconds > 0) req.query.Set("timeoutSeconds", std::to_string(opts.timeout_seconds));
  // A child context lets Stop end this stream without cancelling the caller's ctx.
  auto [wctx, cancel] = base::Context::WithCancel(ctx);
  auto resp = rest_->Stream(wctx, req);
  if (!resp.ok()) {
    // No watcher was made that could cancel later, so the child context is released here.
    cancel();
    return resp.status();
  }
  return std::unique_ptr<Watcher>(new WatcherImpl(ctx, wctx, cancel, std::move(*resp)));
}

// ---- DynamicClient ----

absl::StatusOr<DynamicClient> DynamicClient::New(const RestConfig& config) {
  ASSIGN_OR_RETURN(auto rest, NewRestClient(config));
  return DynamicClient(std::move(rest));
}

// ---- DiscoveryClient ----

absl::StatusOr<DiscoveryClient> DiscoveryClient::New(const RestConfig& config) {
  ASSIGN_OR_RETURN(auto rest, NewRestClient(config));
  return DiscoveryClient(std::move(rest));
}

// Joins two sources: /api for the core group, whose name is empty, and /apis for the named groups.
// A reply of {"versions": ["v1"]} from /api becomes a first entry with no name and v1 as its
// preferred version.
absl::StatusOr<std::vector<ApiGroup>> DiscoveryClient::ServerGroups(const base::Context& ctx) const {
  std::vector<ApiGroup> out;
  // /api may be missing on servers that only serve groups; a 404 there is not an error.
  auto core = rest_->Do(ctx, RestRequest{.path = "/api", .verb = "get", .resource = "api"});
  // Forbidden is let pass as well, so a caller barred from one endpoint still gets the groups of
  // the other. If both are refused or missing, the result is an empty list and no error.
  if (!core.ok() && !kube::IsNotFound(core.status()) && !kube::IsForbidden(core.status())) return core.status();
  if (core.ok() && core->is_object() && (*core)["versions"].is_array() && !(*core)["versions"].empty()) {
    ApiGroup g;
    for (const auto& v : (*core)["versions"])
      if (v.is_string()) g.versions.push_back(v.get<std::string>());
    if (!g.versions.empty()) {
      // The /api reply names no preferred version, so the first one listed is taken.
      g.preferred_version = g.versions.front();
      out.push_back(std::move(g));
    }
  }
  auto groups = rest_->Do(ctx, RestRequest{.path = "/apis", .verb = "get", .resource = "apis"});
  if (!groups.ok() && !kube::IsNotFound(groups.status()) && !kube::IsForbidden(groups.status())) return groups.status();
  if (groups.ok() && groups->is_object() && (*groups)["groups"].is_array()) {
    for (const auto& g : (*groups)["groups"]) {
      if (!g.is_object()) continue;
      ApiGroup ag;
      ag.name = NestedString(g, {"name"}).value_or("");
      if (const Object* versions = NestedField(g, {"versions"}); versions && versions->is_array())
        for (const auto& v : *versions)
          if (auto version = NestedString(v, {"version"})) ag.versions.push_back(*version);
      ag.preferred_version = NestedString(g, {"preferredVersion", "version"}).value_or("");
      if (ag.preferred_version.empty() && !ag.versions.empty()) ag.preferred_version = ag.versions.front();
      out.push_back(std::move(ag));
    }
  }
  return out;
}

absl::StatusOr<ApiResourceList> DiscoveryClient::ServerResourcesForGroupVersion(const base::Context& ctx,
                                                                                std::string_view group_version) const {
  GroupVersion gv = GroupVersion::Parse(group_version);
  // Group and version become parts of the path, where a slash, a percent sign or a dot segment
  // would change which path is asked for. An empty group is accepted, because that is the core
  // group.
  if (gv.version.empty() || gv.version.find_first_of("/%") != std::string::npos ||
      gv.group.find_first_of("/%") != std::string::npos || gv.group == "." || gv.group == ".." || gv.version == "." ||
      gv.version == "..")
    return base::Errorf("invalid group version \"{}\"", group_version);
  ASSIGN_OR_RETURN(Object r, rest_->Do(ctx, RestRequest{.path = RestClient::GroupVersionPath(gv.group, gv.version),
                                                        .verb = "get", .resource = std::string(group_version)}));
  if (!r.is_object()) return base::Error("unexpected discovery reply: not a JSON object");
  ApiResourceList out;
  out.group_version = NestedString(r, {"groupVersion"}).value_or(std::string(group_version));
  if (r.contains("resources") && r["resources"].is_array()) {
    for (const auto& x : r["resources"]) {
      if (!x.is_object()) continue;
      ApiResource a;
      a.name = NestedString(x, {"name"}).value_or("");
      a.singular_name = NestedString(x, {"singularName"}).value_or("");
      a.namespaced = NestedBool(x, {"namespaced"}).value_or(false);
      // The server may leave out group and version when they equal those of the list. They then
      // stay empty here and are not filled in.
      a.group = NestedString(x, {"group"}).value_or("");
      a.version = NestedString(x, {"version"}).value_or("");
      a.kind = NestedString(x, {"kind"}).value_or("");
      if (x.contains("verbs") && x["verbs"].is_array())
        for (const auto& v : x["verbs"])
          if (v.is_string()) a.verbs.push_back(v.get<std::string>());
      if (x.contains("shortNames") && x["shortNames"].is_array())
        for (const auto& v : x["shortNames"])
          if (v.is_string()) a.short_names.push_back(v.get<std::string>());
      out.resources.push_back(std::move(a));
    }
  }
  return out;
}

// Asks for each version of each group in turn. A version that fails goes into `failed` and the
// walk goes on, so *out is still useful when the marked error comes back. A failure of
// ServerGroups or an ended context returns without the mark, and *out may then be incomplete.
absl::Status DiscoveryClient::ServerGroupsAndResources(const base::Context& ctx, DiscoveryResult* out) const {
  *out = DiscoveryResult();
  ASSIGN_OR_RETURN(out->groups, ServerGroups(ctx));
  for (const auto& g : out->groups) {
    for (const auto& v : g.versions) {
      std::string gv = GroupVersion{g.name, v}.String();
      auto r = ServerResourcesForGroupVersion(ctx, gv);
      if (r.ok())
        out->resources.push_back(std::move(*r));
      else
        out->failed.emplace(gv, r.status());
      // Stops here, because once the context has ended the remaining requests would be recorded as
      // failed groups.
      if (ctx.Done()) return ctx.Err();
    }
  }
  if (out->failed.empty()) return absl::OkStatus();
  std::vector<std::string> parts;
  for (const auto& [gv, st] : out->failed) parts.push_back(fmt::format("{}: {}", gv, st));
  return base::Mark(base::Errorf("unable to retrieve the complete list of server APIs: {}", fmt::join(parts, ", ")),
                    kGroupDiscoveryFailedMark);
}

absl::StatusOr<Object> DiscoveryClient::ServerVersion(const base::Context& ctx) const {
  return rest_->Do(ctx, RestRequest{.path = "/version", .verb = "get", .resource = "version"});
}

// ---- Client ----

struct Client::Mapper {
  // Held for cache lookups and inserts, not during a request to the server.
  base::Mutex mu;
  // Keyed by the kind without its "List" ending. Just successful finds are stored, so a kind
  // installed on the server later is found by the next call.
  std::map<GroupVersionKind, RestMapping> discovered ABSL_GUARDED_BY(mu);
};

Client::Client(std::shared_ptr<RestClient> rest, std::shared_ptr<const Scheme> scheme)
    : rest_(std::move(rest)), scheme_(std::move(scheme)), mapper_(std::make_shared<Mapper>()) {}

absl::StatusOr<Client> Client::New(const RestConfig& config, ClientOptions options) {
  ASSIGN_OR_RETURN(auto rest, NewRestClient(config));
  return Client(std::move(rest), options.scheme ? options.scheme : DefaultScheme());
}

// Tries the scheme, then the cache, then the server. A "WidgetList" of example.com/v1 that the
// scheme does not know is cut to "Widget", looked up in the cache, and then matched against the
// kinds the server lists for example.com/v1, which yields a resource name such as "widgets".
absl::StatusOr<RestMapping> Client::MappingFor(const base::Context& ctx, const GroupVersionKind& in) const {
  GroupVersionKind gvk = in;
  if (gvk.kind.empty() || gvk.version.empty())
    return base::Errorf("object has no kind or apiVersion (\"{}\", \"{}\")", gvk.kind, gvk.ApiVersion());
  // The scheme gets the kind as given; the "List" ending is cut for the cache and discovery alone.
  if (auto k = scheme_->ByKind(gvk)) return RestMapping{k->gvk, {k->gvk.group, k->gvk.version, k->resource}, k->namespaced};
  if (gvk.kind.size() > 4 && gvk.kind.ends_with("List")) gvk.kind.resize(gvk.kind.size() - 4);
  {
    // The lock ends with this block, so a slow server does not hold up other lookups. Two threads
    // may then both ask about the same kind, and the later one overwrites the entry.
    base::MutexLock l(&mapper_->mu);
    if (auto it = mapper_->discovered.find(gvk); it != mapper_->discovered.end()) return it->second;
  }
  // Not in the scheme: ask the server, as a discovery-backed mapper does.
  DiscoveryClient disc(rest_);
  auto list = disc.ServerResourcesForGroupVersion(ctx, gvk.ApiVersion());
  if (!list.ok()) {
    // A missing group version means the kind does not exist. Other failures keep their own status,
    // so a passing fault is not taken for an absent kind.
    if (kube::IsNotFound(list.status())) return NoKindMatchError(gvk.group, gvk.kind, {gvk.version});
    return base::Wrapf(list.status(), "failed to get API group resources for {}", gvk.ApiVersion());
  }
  for (const auto& r : list->resources) {
    // Names with a slash are subresources: "widgets/status" has the same kind as "widgets" and
    // must not be picked as the resource.
    if (r.kind != gvk.kind || r.name.find('/') != std::string::npos) continue;
    RestMapping m{gvk, {gvk.group, gvk.version, r.name}, r.namespaced};
    base::MutexLock l(&mapper_->mu);
    mapper_->discovered[gvk] = m;
    return m;
  }
  return NoKindMatchError(gvk.group, gvk.kind, {gvk.version});
}

absl::StatusOr<bool> Client::IsObjectNamespaced(const base::Context& ctx, const Object& obj) const {
  ASSIGN_OR_RETURN(RestMapping m, MappingFor(ctx, GetGroupVersionKind(obj)));
  return m.namespaced;
}

// Does no mapping lookup and sends no request. Unlike For, it keeps ns even when the resource is
// cluster-scoped.
ResourceClient Client::Resource(const GroupVersionResource& gvr, std::string_view ns) const {
  return ResourceClient(rest_, gvr, std::string(ns));
}

// Drops ns for a cluster-scoped kind, so a stray namespace in a key or object does not reach the
// path. May send a discovery request when the kind is not yet known.
absl::StatusOr<ResourceClient> Client::For(const base::Context& ctx, const Object& obj, std::string_view ns) const {
  ASSIGN_OR_RETURN(RestMapping m, MappingFor(ctx, GetGroupVersionKind(obj)));
  return ResourceClient(rest_, m.gvr, m.namespaced ? std::string(ns) : "");
}

// On entry *obj must carry apiVersion and kind, which choose the resource; its other fields are
// not used. On failure it is left unchanged.
absl::Status Client::Get(const base::Context& ctx, const ObjectKey& key, Object* obj) const {
  ASSIGN_OR_RETURN(ResourceClient rc, For(ctx, *obj, key.namespace_));
  ASSIGN_OR_RETURN(Object got, rc.Get(ctx, key.name));
  *obj = std::move(got);
  return absl::OkStatus();
}

absl::Status Client::List(const base::Context& ctx, Object* list, const ListOptions& opts) const {
  GroupVersionKind gvk = GetGroupVersionKind(*list);
  ASSIGN_OR_RETURN(ResourceClient rc, For(ctx, *list, opts.namespace_));
  ListOptions o = opts;
  // For may have dropped the namespace. ResourceClient's List prefers a non-empty namespace in the
  // options to its own, so leaving the old value here would bring it back.
  o.namespace_ = rc.namespace_();
  ASSIGN_OR_RETURN(Object got, rc.List(ctx, o));
  // The caller may have passed "Pod" or "PodList"; both end up as "PodList", used where the reply
  // names no kind itself.
  if (!gvk.kind.ends_with("List")) gvk.kind += "List";
  if (!got.contains("kind")) got["kind"] = gvk.kind;
  if (!got.contains("apiVersion")) got["apiVersion"] = gvk.ApiVersion();
  *list = std::move(got);
  return absl::OkStatus();
}

// The reply brings the fields the server sets, such as the UID, a generated name and the resource
// version, into *obj.
absl::Status Client::Create(const base::Context& ctx, Object* obj, const CreateOptions& opts) const {
  ASSIGN_OR_RETURN(ResourceClient rc, For(ctx, *obj, GetNamespace(*obj)));
  ASSIGN_OR_RETURN(Object got, rc.Create(ctx, *obj, opts));
  *obj = std::move(got);
  return absl::OkStatus();
}

// The new resource version arrives with the reply, so the same object can be changed and updated
// again without conflicting with this write.
absl::Status Client::Update(const base::Context& ctx, Object* obj, const UpdateOptions& opts) const {
  ASSIGN_OR_RETURN(ResourceClient rc, For(ctx, *obj, GetNamespace(*obj)));
  ASSIGN_OR_RETURN(Object got, rc.Update(ctx, *obj, opts));
  *obj = std::move(got);
  return absl::OkStatus();
}

// The whole of *obj is replaced, so spec edits that were not saved before this call are lost.
absl::Status Client::UpdateStatus(const base::Context& ctx, Object* obj, const UpdateOptions& opts) const {
  ASSIGN_OR_RETURN(ResourceClient rc, For(ctx, *obj, GetNamespace(*obj)));
  ASSIGN_OR_RETURN(Object got, rc.UpdateStatus(ctx, *obj, opts));
  *obj = std::move(got);
  return absl::OkStatus();
}

// Uses the apiVersion, kind, name and namespace of *obj. Its other fields are not compared with
// the patch or the server, and the patched object then replaces them.
absl::Status Client::Patch(const base::Context& ctx, Object* obj, PatchType type, std::string_view patch,
                           const PatchOptions& opts) const {
  ASSIGN_OR_RETURN(ResourceClient rc, For(ctx, *obj, GetNamespace(*obj)));
  ASSIGN_OR_RETURN(Object got, rc.Patch(ctx, GetName(*obj), type, patch, opts));
  *obj = std::move(got);
  return absl::OkStatus();
}

absl::Status Client::PatchStatus(const base::Context& ctx, Object* obj, PatchType type, std::string_view patch,
                                 const PatchOptions& opts) const {
  ASSIGN_OR_RETURN(ResourceClient rc, For(ctx, *obj, GetNamespace(*obj)));
  ASSIGN_OR_RETURN(Object got, rc.Patch(ctx, GetName(*obj), type, patch, opts, "status"));
  *obj = std::move(got);
  return absl::OkStatus();
}

// Needs no more of obj than its type, name and namespace. Its UID and resource version are not
// turned into preconditions; those come from opts.
absl::Status Client::Delete(const base::Context& ctx, const Object& obj, const DeleteOptions& opts) const {
  ASSIGN_OR_RETURN(ResourceClient rc, For(ctx, obj, GetNamespace(obj)));
  return rc.Delete(ctx, GetName(obj), opts);
}

// obj supplies the type alone: the namespace comes from `list`, and a name or namespace inside obj
// does not narrow the delete.
absl::Status Client::DeleteAllOf(const base::Context& ctx, const Object& obj, const ListOptions& list,
                                 const DeleteOptions& opts) const {
  ASSIGN_OR_RETURN(ResourceClient rc, For(ctx, obj, list.namespace_));
  ListOptions l = list;
  // Keeps a namespace that For dropped from coming back through the options, as in List.
  l.namespace_ = rc.namespace_();
  return rc.DeleteCollection(ctx, opts, l);
}

absl::StatusOr<std::unique_ptr<Watcher>> Client::Watch(const base::Context& ctx, const GroupVersionKind& gvk,
                                                       const WatchOptions& opts) const {
  ASSIGN_OR_RETURN(RestMapping m, MappingFor(ctx, gvk));
  ResourceClient rc(rest_, m.gvr, m.namespaced ? opts.namespace_ : "");
  WatchOptions o = opts;
  // Same rule as in List: for a cluster-scoped kind the options must lose their namespace too.
  o.namespace_ = rc.namespace_();
  return rc.Watch(ctx, o);
}

}  // namespace kube
