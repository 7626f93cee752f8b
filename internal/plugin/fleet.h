// What the kubectl plugin reads of a supervisor cluster, in one list per kind (never a request
// per Cluster), and how it judges each Cluster by the controller's own rules.
//
// Nothing here writes to the cluster.
#ifndef INTERNAL_PLUGIN_FLEET_H_
#define INTERNAL_PLUGIN_FLEET_H_

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"
#include "pkg/autoattachctx/autoattachctx.h"
#include "platform/base/context.h"
#include "platform/kube/rest.h"

namespace plugin {

struct ClusterFacts {
  std::string namespace_;
  std::string name;
  bool ready = false;     // by the controller's rule for the Cluster API version
  bool deleting = false;  // a deletion timestamp is set
  bool skip = false;      // carries the skip label (any value)
};

struct NamespaceFacts {
  std::optional<std::string> org;
  std::optional<std::string> project;
};

// The controller's latest Event on a Cluster.
struct LatestEvent {
  std::string type;
  std::string reason;
  std::string message;
  std::string time;  // RFC 3339, as the API server wrote it
};

struct LeaseFacts {
  std::string holder;
  std::string renewTime;  // RFC 3339 (MicroTime)
};

struct Fleet {
  std::string clusterApiVersion;       // "v1beta1" or "v1beta2"
  std::vector<ClusterFacts> clusters;  // sorted by namespace, then name
  std::map<std::string, NamespaceFacts> namespaces;
  std::optional<nlohmann::json> configMap;  // the controller's, when it exists
  std::optional<LeaseFacts> lease;
  std::map<std::pair<std::string, std::string>, LatestEvent> events;  // by (namespace, name)
};

struct ReadOptions {
  std::string controllerNamespace = "auto-attach";
  std::string namespace_;  // "": every namespace
  bool events = true;
};

// Discovers the Cluster API version the server prefers (as the controller does), then lists
// Clusters, Namespaces and Events once each and reads the ConfigMap and the Lease.
absl::StatusOr<Fleet> ReadFleet(const base::Context& ctx, const kube::RestConfig& config, const ReadOptions& options);

// The controller's verdict on one Cluster, in the order its reconcile reaches them.
struct Eligibility {
  bool eligible = false;
  std::string why;  // empty when eligible
};

// `filter` null: no usable configuration, so nothing is attached. The import check (a Cluster
// some other way already manages) needs the workload cluster and is not judged here.
Eligibility Judge(const ClusterFacts& cluster, const NamespaceFacts* ns, const autoattachctx::AutoAttachFilter* filter);

// The filter the controller works with for a ConfigMap: nullopt with the reason when the
// ConfigMap would fail the configuration pass ("missing hostname", "invalid hostname: ...",
// "failed to unmarshal inclusions from config map: ...").
absl::StatusOr<autoattachctx::AutoAttachFilter> FilterOf(const nlohmann::json& configMap);

}  // namespace plugin

#endif  // INTERNAL_PLUGIN_FLEET_H_
