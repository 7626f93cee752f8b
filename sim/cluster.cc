/*
 * Puts the public calls of the emulated API server on top of Impl, which holds the store, the
 * watches, the users and the fault settings. Methods that touch changing state take impl_->mu
 * first and then use Impl's Locked helpers. The direct store calls share one path: FindByKind
 * turns apiVersion and kind into a resource, a Locked helper does the work, and a copy of the
 * stored object goes back. Serve is different: it reads the fault settings under the lock,
 * releases it, and only then hands the request to ServeNow, at once or through the scheduler.
 */
#include "sim/cluster.h"

#include "sim/apiserver/impl.h"

namespace sim {

// ---- public surface ------------------------------------------------------------------------------

ApiServerCluster::ApiServerCluster(ClusterOptions options, Scheduler* scheduler)
    : impl_(std::make_unique<Impl>(std::move(options), scheduler)) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  // Must come before the first CreateLocked. With an initial version of 500, versions below 500
  // count as compacted and the objects seeded below are numbered on from there.
  im.rv = im.compacted_rv = im.opts.initial_resource_version;
  for (auto& r : BuiltinResources()) {
    im.resources[r->Key()] = r;
    // The core group has an empty name and stays out of this list. Several resources share a
    // group, so the search keeps each name once, in order of first appearance.
    if (!r->group.empty() &&
        std::find(im.builtin_groups.begin(), im.builtin_groups.end(), r->group) == im.builtin_groups.end()) {
      im.builtin_groups.push_back(r->group);
    }
  }
  ResourcePtr ns = im.NamespaceResource();
  // Seeded after the resource map is filled, through the same CreateLocked as later writes. The
  // result is dropped, so a failure here shows only as a missing namespace.
  for (const char* n : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    (void)im.CreateLocked(ns, "v1", "", json{{"metadata", {{"name", n}}}});
  }
  if (im.Rbac()) im.CreateBootstrapPolicy();
  const std::string& capi = im.opts.capi_version;
  // Other values, "none" among them, install nothing and raise no error here.
  if (capi == "v1beta1" || capi == "v1beta2" || capi == "both") {
    json versions = json::array();
    auto version = [](const std::string& v, bool storage) {
      return json{{"name", v},
                  {"served", true},
                  {"storage", storage},
                  {"subresources", {{"status", json::object()}}},
                  {"schema", {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}};
    };
    // Exactly one version may be the storage version. With "both", v1beta1 gets storage=false and
    // v1beta2 gets true; alone, v1beta1 is the storage version itself.
    if (capi == "v1beta1" || capi == "both") versions.push_back(version("v1beta1", capi == "v1beta1"));
    if (capi == "v1beta2" || capi == "both") versions.push_back(version("v1beta2", true));
    json crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
                {"kind", "CustomResourceDefinition"},
                {"metadata", {{"name", "clusters.cluster.x-k8s.io"}}},
                {"spec",
                 {{"group", "cluster.x-k8s.io"},
                  {"names", {{"kind", "Cluster"}, {"listKind", "ClusterList"}, {"plural", "clusters"}, {"singular", "cluster"},
                             {"shortNames", {"cl"}}, {"categories", {"cluster-api"}}}},
                  {"scope", "Namespaced"},
                  {"versions", versions}}}};
    (void)im.CreateLocked(im.resources.at("apiextensions.k8s.io/customresourcedefinitions"), "v1", "", crd);
  }
}

// Ends the watches while impl_ still exists.
ApiServerCluster::~ApiServerCluster() { Shutdown(); }

const std::string& ApiServerCluster::name() const { return impl_->opts.name; }

void ApiServerCluster::Serve(const net::ServerRequest& request, std::string_view path, net::Responder responder) {
  std::chrono::milliseconds delay;
  {
    base::MutexLock lock(&impl_->mu);
    // Judged when the request arrives. The fault endpoint is let through so that an outage can be
    // ended early.
    if (SteadyClock::now() < impl_->outage_until && path != "/sim/v1/faults") {
      net::ServerResponse reset;
      reset.abort_connection = true;
      responder.Send(std::move(reset));
      return;
    }
    // Copied so that the lock is free before ServeNow runs: control handlers may call back into
    // the cluster and would otherwise block on it.
    delay = impl_->latency;
  }
  // Without a scheduler the latency is ignored and the reply goes out at once.
  if (delay.count() > 0 && impl_->scheduler != nullptr) {
    // `path` is only a view, so the delayed call keeps its own string, next to copies of the
    // request and the responder.
    impl_->scheduler->After(delay, [this, request, p = std::string(path), responder] { impl_->ServeNow(request, p, responder); });
    return;
  }
  impl_->ServeNow(request, std::string(path), responder);
}

std::string ApiServerCluster::AddUser(const std::string& name, const std::vector<std::string>& groups,
                                      const std::string& given_token) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  auto old = im.users_by_name.find(name);
  // Replacing a user must drop the old token first, or it would go on resolving to the same name.
  if (old != im.users_by_name.end()) im.users_by_token.erase(old->second.token);
  std::string token = given_token.empty() ? RandomHex(24) : given_token;
  im.users_by_name[name] = User{name, groups, token};
  im.users_by_token[token] = name;
  return token;
}

void ApiServerCluster::Allow(const std::string& subject, const std::string& verb, const std::string& resource) {
  base::MutexLock lock(&impl_->mu);
  impl_->rules.push_back(Rule{subject, verb, resource});
}

absl::StatusOr<json> ApiServerCluster::Create(const json& object) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  std::string version;
  // `object` must be a JSON object, since value() throws on other types. A missing field becomes
  // an empty string.
  ResourcePtr ri = im.FindByKind(object.value("apiVersion", ""), object.value("kind", ""), &version);
  // Review kinds are answered when posted over REST; here they get the same 404 as an unknown
  // kind.
  if (!ri || ri->review) return ApiError(404, "NotFound", "the server could not find the requested resource");
  // A cluster-scoped kind gets an empty namespace, whatever the object's metadata says.
  auto out = im.CreateLocked(ri, version, ri->namespaced ? ObjNs(object) : "", object);
  if (!out.ok()) return out.status();
  return (*out)->obj;
}

absl::StatusOr<json> ApiServerCluster::Get(const std::string& api_version, const std::string& kind,
                                           const std::string& ns, const std::string& name) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  std::string version;
  ResourcePtr ri = im.FindByKind(api_version, kind, &version);
  if (!ri) return ApiError(404, "NotFound", "the server could not find the requested resource");
  StoredPtr s = im.Lookup(*ri, ns, name);
  if (!s) return NotFound(*ri, name);
  json out = s->obj;
  // One stored object serves all versions of its kind: an object kept as example.com/v1 and asked
  // for as v1beta1 differs only in this field, and nothing else is converted.
  out["apiVersion"] = api_version;
  return out;
}

absl::StatusOr<json> ApiServerCluster::Update(const json& object) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  std::string version;
  ResourcePtr ri = im.FindByKind(object.value("apiVersion", ""), object.value("kind", ""), &version);
  if (!ri) return ApiError(404, "NotFound", "the server could not find the requested resource");
  auto out = im.UpdateLocked(ri, version, ri->namespaced ? ObjNs(object) : "", ObjName(object), object, Impl::UpdateMode::kMain);
  if (!out.ok()) return out.status();
  return (*out)->obj;
}

absl::StatusOr<json> ApiServerCluster::UpdateStatus(const json& object) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  std::string version;
  ResourcePtr ri = im.FindByKind(object.value("apiVersion", ""), object.value("kind", ""), &version);
  if (!ri) return ApiError(404, "NotFound", "the server could not find the requested resource");
  auto out = im.UpdateLocked(ri, version, ri->namespaced ? ObjNs(object) : "", ObjName(object), object,
                             ri->has_status ? Impl::UpdateMode::kStatus : Impl::UpdateMode::kMain);
  if (!out.ok()) return out.status();
  return (*out)->obj;
}

absl::StatusOr<json> ApiServerCluster::Delete(const std::string& api_version, const std::string& kind,
                                              const std::string& ns, const std::string& name) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  std::string version;
  ResourcePtr ri = im.FindByKind(api_version, kind, &version);
  if (!ri) return ApiError(404, "NotFound", "the server could not find the requested resource");
  auto out = im.DeleteLocked(ri, ns, name, json::object());
  if (!out.ok()) return out.status();
  // With finalizers left, this is the object still in the store, marked as being deleted.
  return (*out)->obj;
}

absl::StatusOr<std::vector<json>> ApiServerCluster::List(const std::string& api_version, const std::string& kind,
                                                         const std::string& ns) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  std::string version;
  ResourcePtr ri = im.FindByKind(api_version, kind, &version);
  if (!ri) return ApiError(404, "NotFound", "the server could not find the requested resource");
  std::vector<json> out;
  auto bucket = im.store.find(ri->Key());
  // A known kind with nothing stored may have no bucket yet; that is an empty list, not an error.
  if (bucket == im.store.end()) return out;
  for (const auto& [k, s] : bucket->second) {
    if (!ns.empty() && ObjNs(s->obj) != ns) continue;
    out.push_back(s->obj);
    out.back()["apiVersion"] = api_version;
  }
  return out;
}

int64_t ApiServerCluster::ResourceVersion() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->rv;
}

void ApiServerCluster::DropWatches() {
  base::MutexLock lock(&impl_->mu);
  impl_->DropWatchesLocked();
}

void ApiServerCluster::FailNext(const std::string& resource, int count, int code) {
  base::MutexLock lock(&impl_->mu);
  // A later call replaces what is left of an earlier count for the same key. "secrets" and "update
  // secrets" are separate keys.
  if (count <= 0) {
    impl_->faults.erase(resource);
  } else {
    impl_->faults[resource] = Fault{count, code};
  }
}

void ApiServerCluster::SetLatency(std::chrono::milliseconds latency) {
  base::MutexLock lock(&impl_->mu);
  // Requests already waiting in the scheduler keep the delay they were given.
  impl_->latency = latency;
}

void ApiServerCluster::StartOutage(std::chrono::milliseconds duration, bool expire_watch_history) {
  base::MutexLock lock(&impl_->mu);
  impl_->StartOutageLocked(duration, expire_watch_history);
}

bool ApiServerCluster::InOutage() const {
  base::MutexLock lock(&impl_->mu);
  // The outage ends by the clock alone; no timer has to clear it.
  return SteadyClock::now() < impl_->outage_until;
}

uint64_t ApiServerCluster::RequestCount() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->requests_served;
}

std::map<std::string, uint64_t> ApiServerCluster::ResourceRequestCounts() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->resource_requests;
}

size_t ApiServerCluster::WatchCount() const {
  base::MutexLock lock(&impl_->mu);
  size_t n = 0;
  for (const auto& [id, w] : impl_->watchers) {
    // Ended watches can still sit in the map, so they are skipped and the count shows open streams
    // only.
    if (!w->dead->load() && !w->stream->Closed()) ++n;
  }
  return n;
}

void ApiServerCluster::Tick() {
  base::MutexLock lock(&impl_->mu);
  impl_->TickLocked();
}

uint64_t ApiServerCluster::Subscribe(Subscriber subscriber) {
  base::MutexLock lock(&impl_->mu);
  // Ids are not reused, so a late Unsubscribe with an old id removes nobody else.
  uint64_t id = impl_->next_subscriber++;
  impl_->subscribers[id] = std::move(subscriber);
  return id;
}

void ApiServerCluster::Unsubscribe(uint64_t id) {
  base::MutexLock lock(&impl_->mu);
  // Subscribers run under this same lock, so once this returns the callback is not running and
  // whatever it captured may be freed.
  impl_->subscribers.erase(id);
}

void ApiServerCluster::SetControl(const std::string& name, ControlHandler handler) {
  base::MutexLock lock(&impl_->mu);
  if (handler) {
    impl_->controls[name] = std::move(handler);
  } else {
    impl_->controls.erase(name);
  }
}

void ApiServerCluster::ServeAggregated(const AggregatedResource& resource) {
  auto r = std::make_shared<ResourceInfo>();
  r->group = resource.group;
  r->versions = {resource.version};
  r->plural = resource.plural;
  r->kind = resource.kind;
  r->list_kind = resource.kind + "List";
  r->singular = resource.kind;
  std::transform(r->singular.begin(), r->singular.end(), r->singular.begin(), ::tolower);
  r->namespaced = resource.namespaced;
  base::MutexLock lock(&impl_->mu);
  // The entry is built before taking the lock and replaces one with the same group and plural.
  impl_->resources[r->Key()] = r;
}

void ApiServerCluster::StopServing(const std::string& group, const std::string& plural) {
  base::MutexLock lock(&impl_->mu);
  // The string must have the form of ResourceInfo::Key(), as in
  // "apiextensions.k8s.io/customresourcedefinitions".
  impl_->DropResourceLocked(group + "/" + plural);
}

void ApiServerCluster::Shutdown() {
  base::MutexLock lock(&impl_->mu);
  // Set under the same lock as the drop, so no watch can open in between. The destructor runs both
  // steps again after an explicit Shutdown, so they must bear repeating.
  impl_->shut_down = true;
  impl_->DropWatchesLocked();
}

}  // namespace sim
