// The inside of one emulated API server (ApiServerCluster::Impl), shared by the files that
// implement it by seam: store.cc (registry, object life cycle, garbage collection), watch.cc
// (events and watches), auth.cc (authentication, RBAC, reviews), router.cc (REST paths and
// verbs), discovery.cc (discovery and OpenAPI), faults.cc (fault injection). One lock, `mu`,
// guards all of it.
//
// Private to the emulator: include only from sim/cluster.cc and sim/apiserver/*.cc.
#ifndef SIM_APISERVER_IMPL_H_
#define SIM_APISERVER_IMPL_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/kube/selector.h"
#include "platform/net/server.h"
#include "sim/apiserver/errors.h"
#include "sim/apiserver/resources.h"
#include "sim/apiserver/strategic_merge.h"
#include "sim/apiserver/table.h"
#include "sim/cluster.h"
#include "sim/rbac.h"
#include "sim/satoken.h"
#include "sim/scheduler.h"
#include "sim/util.h"

namespace sim {
namespace apiserver {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// A lowercase RFC 1123 subdomain (what most object names must be).
std::string ValidateObjectName(const std::string& name, bool dns_label);

// RBAC objects may be named anything a URL path segment can carry ("system:discovery").
std::string ValidatePathSegmentName(const std::string& name);

struct Stored {
  json obj;
  std::string raw;  // obj serialised once, reused by every list and watch
};

using StoredPtr = std::shared_ptr<const Stored>;

StoredPtr MakeStored(json obj);

std::string ObjName(const json& o);

std::string ObjNs(const json& o);

struct Event {
  int64_t rv;
  std::string type;
  std::string key;  // resource key
  StoredPtr obj;
  StoredPtr old;  // previous state for MODIFIED
};

struct Watcher {
  uint64_t id;
  ResourcePtr ri;
  std::string version;
  std::string ns;  // empty: all namespaces
  kube::LabelSelector labels;
  kube::FieldSelector fields;
  bool bookmarks = false;
  bool table = false;
  std::string include_object;
  std::shared_ptr<net::ResponseStream> stream;
  std::optional<SteadyClock::time_point> deadline;
  SteadyClock::time_point last_bookmark;
  std::shared_ptr<std::atomic<bool>> dead = std::make_shared<std::atomic<bool>>(false);

  bool Matches(const json& obj) const {
    if (!ns.empty() && ObjNs(obj) != ns) return false;
    return labels.MatchesObject(obj) && fields.Matches(obj);
  }
};

struct User {
  std::string name;
  std::vector<std::string> groups;
  std::string token;
};

struct Rule {
  std::string subject, verb, resource;
};

struct Fault {
  int remaining = 0;
  int code = 500;
};

struct Identity {
  std::string user;
  std::vector<std::string> groups;
  bool Master() const { return std::find(groups.begin(), groups.end(), "system:masters") != groups.end(); }
};

// A parsed resource path.
struct Target {
  ResourcePtr ri;
  std::string version;
  std::string ns;
  std::string name;
  std::string sub;
};

std::string MediaType(const std::string& content_type);

// A POST to /sim/v1/faults, checked whole before any of it applies.
struct FaultRequest {
  bool drop_watches = false;
  std::optional<std::pair<std::string, Fault>> fail_next;
  std::optional<std::chrono::milliseconds> latency;
  std::optional<std::pair<std::chrono::milliseconds, bool>> outage;  // duration, expire history
};

absl::StatusOr<FaultRequest> ParseFaultRequest(const std::string& text);

// Booleans in query parameters, as Go's strconv.ParseBool reads them.
bool ParseBool(const std::string& v);

bool WantsTable(const net::ServerRequest& r);

}  // namespace apiserver

using namespace apiserver;  // NOLINT: the emulator's own vocabulary

struct ApiServerCluster::Impl {
  const ClusterOptions opts;
  Scheduler* const scheduler;
  mutable base::Mutex mu;
  std::map<std::string, ResourcePtr> resources ABSL_GUARDED_BY(mu);  // by Key()
  std::vector<std::string> builtin_groups ABSL_GUARDED_BY(mu);       // discovery order
  std::map<std::string, std::map<std::string, StoredPtr>> store ABSL_GUARDED_BY(mu);
  std::unordered_set<std::string> uids ABSL_GUARDED_BY(mu);
  bool any_owner_refs ABSL_GUARDED_BY(mu) = false;
  int64_t rv ABSL_GUARDED_BY(mu) = 0;
  std::deque<Event> history ABSL_GUARDED_BY(mu);
  int64_t compacted_rv ABSL_GUARDED_BY(mu) = 0;  // events up to this one are forgotten
  std::map<uint64_t, std::shared_ptr<Watcher>> watchers ABSL_GUARDED_BY(mu);
  uint64_t next_watcher ABSL_GUARDED_BY(mu) = 1;
  std::map<std::string, User> users_by_name ABSL_GUARDED_BY(mu);
  std::map<std::string, std::string> users_by_token ABSL_GUARDED_BY(mu);
  // Service-account tokens whose signature checked out, with the account they name: a token is a
  // pure function of the key and the account, and checking a signature on every request of a
  // busy client cost more than serving it. Only signed tokens get in, and at most
  // kVerifiedTokensMax (then it starts over).
  static constexpr size_t kVerifiedTokensMax = 4096;
  std::unordered_map<std::string, ServiceAccountRef> verified_tokens ABSL_GUARDED_BY(mu);
  std::vector<Rule> rules ABSL_GUARDED_BY(mu);
  std::map<std::string, Fault> faults ABSL_GUARDED_BY(mu);
  uint64_t requests_served ABSL_GUARDED_BY(mu) = 0;
  std::map<std::string, uint64_t> resource_requests ABSL_GUARDED_BY(mu);  // by "<verb> <plural>"
  std::chrono::milliseconds latency ABSL_GUARDED_BY(mu) = std::chrono::milliseconds(0);
  SteadyClock::time_point outage_until ABSL_GUARDED_BY(mu);
  bool shut_down ABSL_GUARDED_BY(mu) = false;
  std::map<uint64_t, Subscriber> subscribers ABSL_GUARDED_BY(mu);
  uint64_t next_subscriber ABSL_GUARDED_BY(mu) = 1;
  std::map<std::string, ControlHandler> controls ABSL_GUARDED_BY(mu);
  Impl(ClusterOptions o, Scheduler* s) : opts(std::move(o)), scheduler(s) {}

  // ---- registry ----
  ResourcePtr FindResource(const std::string& group, const std::string& version, const std::string& plural)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  ResourcePtr FindByKind(const std::string& api_version, const std::string& kind, std::string* version)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  absl::Status RegisterCrd(const json& crd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // ---- events ----
  void Emit(const std::string& type, const ResourcePtr& ri, StoredPtr obj, StoredPtr old)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  std::string EventLine(const Watcher& w, const std::string& type, const Stored& s);
  static std::string RawFor(const Stored& s, const std::string& api_version);
  void Fanout(const Event& ev) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // ---- object life cycle ----
  static std::string StoreKey(const ResourceInfo& ri, const std::string& ns, const std::string& name) {
    return ri.namespaced ? ns + "/" + name : name;
  }
  StoredPtr Lookup(const ResourceInfo& ri, const std::string& ns, const std::string& name)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  ResourcePtr NamespaceResource() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return resources.at("/namespaces"); }
  absl::Status ValidateMeta(const ResourceInfo& ri, const json& obj);
  absl::Status ValidateCrd(const ResourceInfo& ri, const json& crd);

  // Turns stringData into data, as the API server does for Secrets.
  static void FoldStringData(json& obj);
  void SetCrdStatus(json& crd);
  std::string NewUid();
  absl::StatusOr<StoredPtr> CreateLocked(const ResourcePtr& ri, const std::string& version, const std::string& ns,
                                         json obj) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  enum class UpdateMode { kMain, kStatus };
  static json WithoutVolatile(json o);
  static json SpecPart(json o);
  absl::StatusOr<StoredPtr> UpdateLocked(const ResourcePtr& ri, const std::string& version, const std::string& ns,
                                         const std::string& name, json obj, UpdateMode mode)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // Removes an object for good. `last` is its final state (its resourceVersion is new).
  void RemoveLocked(const ResourcePtr& ri, const std::string& key, StoredPtr last, StoredPtr prev)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // Stops serving a resource; its objects are removed (watchers see them deleted).
  void DropResourceLocked(const std::string& rkey) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void ForceRemoveLocked(const ResourcePtr& ri, const std::string& key, const StoredPtr& cur)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // Garbage collection: objects all of whose owners are gone are deleted in the background.
  void CollectDependents(const std::string& owner_uid) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void MaybeFinishNamespace(const std::string& ns) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  absl::StatusOr<StoredPtr> DeleteLocked(const ResourcePtr& ri, const std::string& ns, const std::string& name,
                                         const json& options) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // ---- authentication and authorisation ----
  std::optional<Identity> Authenticate(const net::ServerRequest& r) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // A token of an existing service account: once the account is gone its tokens stop
  // authenticating, as Kubernetes checks a token's account on every request.
  std::optional<Identity> ServiceAccountIdentity(const std::string& token) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  bool Rbac() const { return opts.authorization == "RBAC"; }

  // Under RBAC: the rules in the store, then the allow list.
  rbac::Decision Decide(rbac::Attributes a) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // The caller's groups as authorisers see them: every authenticated user is in
  // system:authenticated.
  static rbac::Attributes WithCaller(rbac::Attributes a, const Identity& who);

  // Answers 403 and returns false when RBAC refuses the request.
  bool Authorize(const net::ServerRequest& r, const std::string& path, const Identity& who, const net::Responder& w)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  bool Allowed(const std::string& user, const std::vector<std::string>& groups, const std::string& verb,
               const std::string& resource) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  absl::StatusOr<json> Review(const ResourceInfo& ri, const Identity& caller, json obj) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // What a SubjectAccessReview (or a self review) asks about, without its subject.
  absl::StatusOr<rbac::Attributes> ReviewAttributes(const ResourceInfo& ri, const json& spec);

  // ---- HTTP ----
  void Reply(const net::Responder& w, int code, const json& body);
  void ReplyRaw(const net::Responder& w, int code, std::string body);
  void ReplyError(const net::Responder& w, const absl::Status& s, const std::string& name = "",
                  const ResourceInfo* ri = nullptr);
  json VersionInfo();

  // Group name -> versions served (highest priority first), for discovery.
  std::vector<std::pair<std::string, std::vector<std::string>>> Groups() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  json GroupJson(const std::string& g, const std::vector<std::string>& vs);
  json ResourceList(const std::string& group, const std::string& version) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void ServeNow(const net::ServerRequest& r, std::string path, const net::Responder& w);

  // A minimal OpenAPI v3 index: per group-version, each kind's PATCH operation and the query
  // parameters it takes. Clients (kubectl) read it to learn that the server validates fields
  // itself; no schemas are published, so clients fall back to their built-in knowledge of kinds.
  void OpenApiV3(const std::string& path, const net::Responder& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void NotFoundPath(const net::Responder& w);

  // The API verb of a resource request ("create", "update", "delete", ...).
  static std::string RequestVerb(const std::string& method, const Target& t);

  // A fault keyed "<verb> <plural>" (e.g. "update jobs") takes only that verb; one keyed by the
  // plural alone (or "*") takes any request of it.
  bool CheckFault(const std::string& verb, const std::string& plural, const net::Responder& w)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void AdminFaults(const net::ServerRequest& r, const Identity& who, const net::Responder& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void StartOutageLocked(std::chrono::milliseconds duration, bool expire_history) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // A control endpoint of whoever drives this cluster's simulated software. The handler runs
  // without the lock: it may act on the cluster itself.
  void ServeControl(const net::ServerRequest& r, const std::string& name, const net::Responder& w);
  void DropWatchesLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  absl::StatusOr<json> ParseBody(const net::ServerRequest& r);
  void ServeResource(const net::ServerRequest& r, const Identity& who, const Target& t, const net::Responder& w)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  absl::Status ParseSelectors(std::map<std::string, std::string>& params, kube::LabelSelector& ls,
                              kube::FieldSelector& fs);
  void ListObjects(const Target& t, std::map<std::string, std::string>& params, bool table, const std::string& include,
                   const net::Responder& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void DeleteCollection(const Target& t, std::map<std::string, std::string>& params, const net::ServerRequest& r,
                        const net::Responder& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void StartWatch(const net::ServerRequest& r, const Target& t, std::map<std::string, std::string>& params, bool table,
                  const std::string& include, const net::Responder& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // The roles every Kubernetes cluster starts with that an ordinary client relies on: discovery
  // and health for every authenticated user, self reviews (`kubectl auth can-i`), the
  // auth-delegator role that servers checking tokens bind to, and cluster-admin for
  // system:masters.
  void CreateBootstrapPolicy() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void TickLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
};

}  // namespace sim

#endif  // SIM_APISERVER_IMPL_H_
