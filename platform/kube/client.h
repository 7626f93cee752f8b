// Kubernetes API clients over JSON objects: the REST layer, a direct typed client, a dynamic
// client by group-version-resource, a discovery client and watches.
//
// Connections: every client made from the same TLS material (CA, client certificate and key,
// server name, insecure flag) shares one HTTPS transport and so one keep-alive pool per API
// server. Transports are cached process-wide by a digest of that material, so making a client
// from a kubeconfig costs microseconds and does not open a connection.
//
// Errors: a reply that is not a success becomes an error carrying the Kubernetes Status
// (kube::IsNotFound, IsAlreadyExists, IsConflict, IsGone ... in errors.h). A kind the scheme and
// the server do not know gives IsNoMatchError. Transport failures keep the HTTP client's text
// ("Get \"https://...\": dial tcp ...").
//
// No client-side rate limit unless RestConfig.qps is set.
//
// Thread safety: Client, DynamicClient, ResourceClient and DiscoveryClient are cheap handles
// over shared state and are safe for concurrent use. A Watcher is read by one thread; Stop()
// may be called from any thread.
#ifndef PLATFORM_KUBE_CLIENT_H_
#define PLATFORM_KUBE_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/base/context.h"
#include "platform/kube/config.h"
#include "platform/kube/object.h"
#include "platform/kube/scheme.h"

namespace kube {

// ---- options ----

struct ListOptions {
  std::string namespace_;  // "" lists every namespace (or a cluster-scoped kind)
  std::string label_selector;
  std::string field_selector;
  // Page size. Pages are followed transparently and returned as one list; 0 asks for everything
  // in one reply.
  int64_t limit = 0;
  std::string resource_version;        // "" the latest; "0" any (may be served from a cache)
  std::string resource_version_match;  // "NotOlderThan" / "Exact"
  int64_t timeout_seconds = 0;
  // When set, items are handed over page by page as they arrive and are not kept in the returned
  // list (which then carries only its metadata), so a large list never sits in memory whole.
  // `restart` is called when paging has to start over (an expired continue token): the items
  // handed over so far are to be forgotten.
  std::function<void(Object& item)> each_item;
  std::function<void()> restart;
};

struct WatchOptions {
  std::string namespace_;
  std::string label_selector;
  std::string field_selector;
  // Start after this version; "" starts from now with synthetic ADDED events for what exists.
  std::string resource_version;
  bool allow_bookmarks = true;
  // The server ends the watch after this long (the stream then ends cleanly); 0: server default.
  int64_t timeout_seconds = 0;
};

struct CreateOptions {
  bool dry_run = false;
  std::string field_manager;
};
using UpdateOptions = CreateOptions;

struct PatchOptions {
  bool dry_run = false;
  std::string field_manager;
  bool force = false;  // server-side apply only
};

enum class PatchType {
  kMerge,           // application/merge-patch+json
  kJson,            // application/json-patch+json
  kStrategicMerge,  // application/strategic-merge-patch+json
  kApply,           // application/apply-patch+yaml (server-side apply)
};

struct DeleteOptions {
  std::optional<std::string> propagation_policy;  // "Foreground", "Background", "Orphan"
  std::optional<int64_t> grace_period_seconds;
  // The delete happens only if the stored object still has this uid / resourceVersion (409 else).
  std::optional<std::string> precondition_uid;
  std::optional<std::string> precondition_resource_version;
  bool dry_run = false;
};

// ---- the REST layer ----

// A configured connection to one API server: base URL, credentials, shared transport.
class RestClient;

// ---- watch ----

struct WatchEvent {
  enum class Type { kAdded, kModified, kDeleted, kBookmark };
  Type type = Type::kAdded;
  Object object;  // for a bookmark only apiVersion, kind and metadata.resourceVersion are set
};
std::string_view WatchEventTypeName(WatchEvent::Type t);

class Watcher {
 public:
  virtual ~Watcher() = default;
  // The next event. nullopt: the server ended the watch (its timeout) or Stop() was called;
  // watch again from the last seen resourceVersion. An ERROR event from the server is returned
  // as an error: a resourceVersion older than the server keeps gives kube::IsGone (list again).
  // A stream cut mid-event or a reply that is not JSON is an error too.
  virtual absl::StatusOr<std::optional<WatchEvent>> Next() = 0;
  // Ends the watch; a blocked Next() returns nullopt promptly. Idempotent, any thread.
  virtual void Stop() = 0;
};

// ---- dynamic client ----

// Operations on one resource (optionally in one namespace). Objects in and out are JSON.
class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<RestClient> rest, GroupVersionResource gvr, std::string ns);

  ResourceClient Namespace(std::string_view ns) const { return ResourceClient(rest_, gvr_, std::string(ns)); }

  absl::StatusOr<Object> Get(const base::Context& ctx, std::string_view name, std::string_view subresource = "") const;
  // All pages as one list; every item gets apiVersion and kind.
  absl::StatusOr<Object> List(const base::Context& ctx, ListOptions opts = {}) const;
  absl::StatusOr<Object> Create(const base::Context& ctx, const Object& obj, const CreateOptions& opts = {},
                                std::string_view subresource = "") const;
  absl::StatusOr<Object> Update(const base::Context& ctx, const Object& obj, const UpdateOptions& opts = {}) const;
  absl::StatusOr<Object> UpdateStatus(const base::Context& ctx, const Object& obj,
                                      const UpdateOptions& opts = {}) const;
  absl::StatusOr<Object> Patch(const base::Context& ctx, std::string_view name, PatchType type,
                               std::string_view patch, const PatchOptions& opts = {},
                               std::string_view subresource = "") const;
  absl::Status Delete(const base::Context& ctx, std::string_view name, const DeleteOptions& opts = {}) const;
  // deletecollection: every object matching the list options' selectors.
  absl::Status DeleteCollection(const base::Context& ctx, const DeleteOptions& opts, ListOptions list = {}) const;
  absl::StatusOr<std::unique_ptr<Watcher>> Watch(const base::Context& ctx, WatchOptions opts = {}) const;

  const GroupVersionResource& gvr() const { return gvr_; }
  const std::string& namespace_() const { return ns_; }

 private:
  // A PUT of the whole object, or of one of its subresources ("status").
  absl::StatusOr<Object> Put(const base::Context& ctx, const Object& obj, const UpdateOptions& opts,
                             std::string_view subresource) const;

  std::shared_ptr<RestClient> rest_;
  GroupVersionResource gvr_;
  std::string ns_;
};

class DynamicClient {
 public:
  static absl::StatusOr<DynamicClient> New(const RestConfig& config);
  ResourceClient Resource(const GroupVersionResource& gvr, std::string_view ns = "") const {
    return ResourceClient(rest_, gvr, std::string(ns));
  }

 private:
  explicit DynamicClient(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}
  std::shared_ptr<RestClient> rest_;
};

// ---- discovery ----

struct ApiGroup {
  std::string name;                   // "" for the core group
  std::vector<std::string> versions;  // in the server's order of preference
  std::string preferred_version;
};

struct ApiResource {
  std::string name;  // "secrets", or "deployments/status" for a subresource
  std::string singular_name;
  bool namespaced = false;
  std::string group;    // set when it differs from the list's group-version
  std::string version;
  std::string kind;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
};

struct ApiResourceList {
  std::string group_version;
  std::vector<ApiResource> resources;
};

struct DiscoveryResult {
  std::vector<ApiGroup> groups;
  std::vector<ApiResourceList> resources;  // one per group-version that answered
  // Group-versions that failed ("group/version" -> error).
  std::map<std::string, absl::Status> failed;
};

class DiscoveryClient {
 public:
  static absl::StatusOr<DiscoveryClient> New(const RestConfig& config);
  explicit DiscoveryClient(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}

  // The core group (from /api) first, then every group of /apis, with preferred versions.
  absl::StatusOr<std::vector<ApiGroup>> ServerGroups(const base::Context& ctx) const;
  // The resources of one group-version ("v1", "apps/v1"). A group-version the server does not
  // serve is a NotFound error.
  absl::StatusOr<ApiResourceList> ServerResourcesForGroupVersion(const base::Context& ctx,
                                                                 std::string_view group_version) const;
  // Groups and the resources of every served version. When some group-versions fail, `out` still
  // holds everything that answered and the error (IsGroupDiscoveryFailed) names the failures.
  absl::Status ServerGroupsAndResources(const base::Context& ctx, DiscoveryResult* out) const;
  // The server's /version document.
  absl::StatusOr<Object> ServerVersion(const base::Context& ctx) const;

 private:
  std::shared_ptr<RestClient> rest_;
};

// True for the partial-failure error of ServerGroupsAndResources.
bool IsGroupDiscoveryFailed(const absl::Status& s);

// ---- typed client ----

struct ObjectKey {
  std::string namespace_;
  std::string name;
};

// How a kind maps onto the API.
struct RestMapping {
  GroupVersionKind gvk;
  GroupVersionResource gvr;
  bool namespaced = true;
};

struct ClientOptions {
  // The kinds the client maps without asking the server; nullptr: DefaultScheme(). Read only: a
  // registry may be shared by every client of its kind.
  std::shared_ptr<const Scheme> scheme;
};

// The direct (uncached) client: objects say what they are by apiVersion and kind; the scheme
// (then, for kinds it lacks, the server's discovery) maps them to resources.
class Client {
 public:
  static absl::StatusOr<Client> New(const RestConfig& config, ClientOptions options = {});

  // obj must carry apiVersion and kind; it is replaced by the stored object.
  absl::Status Get(const base::Context& ctx, const ObjectKey& key, Object* obj) const;
  // list must carry apiVersion and kind (of the items, or "<Kind>List"); it becomes the list.
  absl::Status List(const base::Context& ctx, Object* list, const ListOptions& opts = {}) const;
  // obj is replaced by what the server stored (uid, resourceVersion...).
  absl::Status Create(const base::Context& ctx, Object* obj, const CreateOptions& opts = {}) const;
  absl::Status Update(const base::Context& ctx, Object* obj, const UpdateOptions& opts = {}) const;
  absl::Status UpdateStatus(const base::Context& ctx, Object* obj, const UpdateOptions& opts = {}) const;
  // Patches the object named by obj (kind, namespace, name); obj becomes the result.
  absl::Status Patch(const base::Context& ctx, Object* obj, PatchType type, std::string_view patch,
                     const PatchOptions& opts = {}) const;
  absl::Status PatchStatus(const base::Context& ctx, Object* obj, PatchType type, std::string_view patch,
                           const PatchOptions& opts = {}) const;
  absl::Status Delete(const base::Context& ctx, const Object& obj, const DeleteOptions& opts = {}) const;
  // Deletes every object of obj's kind matching the list options (namespace, selectors).
  absl::Status DeleteAllOf(const base::Context& ctx, const Object& obj, const ListOptions& list = {},
                           const DeleteOptions& opts = {}) const;
  absl::StatusOr<std::unique_ptr<Watcher>> Watch(const base::Context& ctx, const GroupVersionKind& gvk,
                                                 const WatchOptions& opts = {}) const;

  absl::StatusOr<RestMapping> MappingFor(const base::Context& ctx, const GroupVersionKind& gvk) const;
  absl::StatusOr<bool> IsObjectNamespaced(const base::Context& ctx, const Object& obj) const;
  // The dynamic view of the same connection.
  ResourceClient Resource(const GroupVersionResource& gvr, std::string_view ns = "") const;
  const std::shared_ptr<const Scheme>& scheme() const { return scheme_; }
  const std::shared_ptr<RestClient>& rest() const { return rest_; }

 private:
  struct Mapper;
  Client(std::shared_ptr<RestClient> rest, std::shared_ptr<const Scheme> scheme);
  absl::StatusOr<ResourceClient> For(const base::Context& ctx, const Object& obj, std::string_view ns) const;

  std::shared_ptr<RestClient> rest_;
  std::shared_ptr<const Scheme> scheme_;
  std::shared_ptr<Mapper> mapper_;
};

// Builds the REST layer for a config: shared transport from the cache, credentials, user agent.
// Fails on unusable TLS material (a CA without certificates, a key that does not match).
absl::StatusOr<std::shared_ptr<RestClient>> NewRestClient(const RestConfig& config);

// Told about every API request sent (HTTP status code or "<error>", method, host): the hook for
// request metrics. Set it once at start-up, before any client is used.
using RequestObserver = std::function<void(const std::string& code, const std::string& method, const std::string& host)>;
void SetRequestObserver(RequestObserver observer);
RequestObserver& RequestObserverSlot();

// Default User-Agent: "<program>/v0.0.0 (linux/amd64) kubernetes/cpp".
std::string DefaultUserAgent();

}  // namespace kube

#endif  // PLATFORM_KUBE_CLIENT_H_
