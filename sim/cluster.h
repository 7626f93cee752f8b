// One emulated Kubernetes API server: an object store with one increasing resourceVersion
// counter, discovery, built-in kinds and CRD-defined kinds, watches with a bounded history,
// authentication (client certificates, bearer tokens of its own users and service-account
// tokens), authorisation (allow-all or Kubernetes RBAC), TokenReview and SubjectAccessReview, and
// fault injection (failures, latency, dropped watches, outages).
//
// The REST side is reached through Serve(); tests may also use the direct calls below, which
// follow the same rules (and emit the same watch events) without HTTP or authentication. Errors
// of the direct calls are Kubernetes API errors (base::GetKubeStatus gives reason and code).
//
// Thread safety: every public method may be called from any thread.
#ifndef SIM_CLUSTER_H_
#define SIM_CLUSTER_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"
#include "platform/net/server.h"

namespace sim {

class Scheduler;

struct ClusterOptions {
  std::string name;                    // "supervisor", "wc-0", ...
  std::string capi_version = "none";  // Cluster API CRD to install: v1beta1, v1beta2, both, none
  size_t watch_history = 10000;        // events kept for watches that resume from a resourceVersion
  std::chrono::milliseconds bookmark_interval{5000};
  std::string server_address;          // "127.0.0.1:PORT" reported by /api
  // "AlwaysAllow": every authenticated user may do everything. "RBAC": requests of users outside
  // system:masters are authorised by the Roles, ClusterRoles and bindings in the store (which then
  // starts with Kubernetes' bootstrap roles for discovery and self reviews), and answered 403 as
  // kube-apiserver answers them; SubjectAccessReviews follow the same rules.
  std::string authorization = "AlwaysAllow";
  // Where the resourceVersion counter starts; versions below it count as compacted (a watch or a
  // continue token from them gets 410 Expired). A cluster restarted without its state starts
  // above every version its earlier run handed out, so clients relist instead of trusting a cache
  // of objects that no longer exist.
  int64_t initial_resource_version = 0;
  // Key of the service-account tokens this cluster accepts (see sim/satoken.h); empty: none.
  std::string service_account_key;
};

// A change of the store as watchers see it, handed to in-process subscribers.
struct StoreEvent {
  std::string_view type;  // "ADDED", "MODIFIED", "DELETED"
  std::string_view group;
  std::string_view kind;
  const nlohmann::json& object;  // the object after the change (its last state when deleted)
};
// Runs on the writing thread while the cluster's lock is held: note the event and return; never
// call back into the cluster from here.
using Subscriber = std::function<void(const StoreEvent&)>;

// Answers GET and POST (a JSON object body) on "/sim/v1/<name>"; runs without the cluster's lock,
// so it may act on the cluster. An error with a Kubernetes status keeps its code, any other is 400.
using ControlHandler =
    std::function<absl::StatusOr<nlohmann::json>(const std::string& method, const nlohmann::json& body)>;

// A kind served without a CRD, as an aggregated API server serves it (no status subresource).
struct AggregatedResource {
  std::string group, version, plural, kind;
  bool namespaced = true;
};

class ApiServerCluster {
 public:
  // `scheduler` runs delayed replies and watch upkeep; it must outlive the cluster.
  ApiServerCluster(ClusterOptions options, Scheduler* scheduler);
  ~ApiServerCluster();
  ApiServerCluster(const ApiServerCluster&) = delete;
  ApiServerCluster& operator=(const ApiServerCluster&) = delete;

  const std::string& name() const;

  // Answers one request; `path` is the request path with the cluster's URL prefix removed.
  void Serve(const net::ServerRequest& request, std::string_view path, net::Responder responder);

  // ---- users and access ----
  // Adds (or replaces) a user known by client certificate CN and by the returned bearer token
  // (`token` when given, else a random one).
  std::string AddUser(const std::string& name, const std::vector<std::string>& groups, const std::string& token = "");
  // Lets SubjectAccessReview allow `verb` on `resource` (a resource plural, or a non-resource
  // path such as "/metrics") for a user or group; "*" matches anything. Members of
  // system:masters are always allowed. Under RBAC the list allows requests as well, beside the
  // rules in the store (as a second authoriser would).
  void Allow(const std::string& user_or_group, const std::string& verb, const std::string& resource);

  // ---- direct store access ----
  absl::StatusOr<nlohmann::json> Create(const nlohmann::json& object);
  absl::StatusOr<nlohmann::json> Get(const std::string& api_version, const std::string& kind,
                                     const std::string& ns, const std::string& name);
  absl::StatusOr<nlohmann::json> Update(const nlohmann::json& object);
  absl::StatusOr<nlohmann::json> UpdateStatus(const nlohmann::json& object);
  absl::StatusOr<nlohmann::json> Delete(const std::string& api_version, const std::string& kind,
                                        const std::string& ns, const std::string& name);
  // All objects of a kind (in `ns`, or everywhere when empty).
  absl::StatusOr<std::vector<nlohmann::json>> List(const std::string& api_version, const std::string& kind,
                                                   const std::string& ns = "");
  int64_t ResourceVersion() const;

  // ---- fault injection ----
  // Ends every open watch (clients see the stream close and must re-watch).
  void DropWatches();
  // The next `count` requests for `resource` (a plural such as "secrets"; "*" for any) fail with
  // HTTP `code` and a matching Status reason. `resource` may name one verb as "<verb> <plural>"
  // ("update jobs", "delete configmaps"; verbs: get, list, create, update, patch, delete,
  // deletecollection): then only requests of that verb fail.
  void FailNext(const std::string& resource, int count, int code);
  // Delays every reply by `latency` (0 to stop).
  void SetLatency(std::chrono::milliseconds latency);
  // An outage of `duration` (0 ends one now): every request is answered by resetting its TCP
  // connection, unanswered, and every open watch ends; the store is kept. The fault endpoint
  // itself stays reachable. With `expire_watch_history`, the versions seen before the outage
  // count as compacted: a watch or continue token resumed from one afterwards gets 410 Expired.
  void StartOutage(std::chrono::milliseconds duration, bool expire_watch_history);
  bool InOutage() const;
  size_t WatchCount() const;
  // Authenticated API requests served since start (control endpoints and health checks aside),
  // and, among them, those on a resource by "<verb> <plural>" ("get secrets", "list packages");
  // the rest are discovery and /version. For counting what a client costs the server.
  uint64_t RequestCount() const;
  std::map<std::string, uint64_t> ResourceRequestCounts() const;

  // ---- in-process extension (the simulated software running on the cluster) ----
  // Every later change of the store is handed to `subscriber` until Unsubscribe.
  uint64_t Subscribe(Subscriber subscriber);
  void Unsubscribe(uint64_t id);
  // Registers (nullptr: removes) the control endpoint "/sim/v1/<name>" for system:masters users.
  void SetControl(const std::string& name, ControlHandler handler);
  // Serves a kind at once (discovery included); StopServing removes it and its objects.
  void ServeAggregated(const AggregatedResource& resource);
  void StopServing(const std::string& group, const std::string& plural);

  // Runs periodic upkeep (bookmarks, watch timeouts); called by the owner's timer.
  void Tick();
  // Ends every watch and refuses further requests with 503.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim

#endif  // SIM_CLUSTER_H_
